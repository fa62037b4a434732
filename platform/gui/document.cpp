/*
 * Names the application's documents, keeps them in a list and frees them. The shared controller
 * owns them, and the raw pointers it hands out are valid only until the document is removed. A new
 * untitled document is made by the factory, named, added and then shown; closing one hides its
 * window and passes it to removeDocument. The recent URLs are a separate list that removing a
 * document does not change.
 */
#include "platform/gui/document.h"

#include <QApplication>
#include <QUrl>
#include <QWidget>

#include <algorithm>
#include <set>

namespace qelp {

Document::Document() = default;
Document::~Document() = default;

// A name that was set wins over the file's name, and that over the untitled name. Only the last
// extension goes, so "a.tar.gz" gives "a.tar"; a leading dot is kept, so ".profile" stays whole.
std::string Document::displayName() const {
    if (!m_displayName.empty()) {
        return m_displayName;
    }
    if (!m_fileURL.empty()) {
        const QString path = QUrl(QString::fromStdString(m_fileURL)).toLocalFile();
        QString name = path.section('/', -1);
        const int dot = name.lastIndexOf('.');
        if (dot > 0) {
            name.truncate(dot);
        }
        return name.toStdString();
    }
    return m_untitledName;
}

void Document::setFileURL(const std::string& pathOrURL) {
    const QString text = QString::fromStdString(pathOrURL);
    m_fileURL =
        text.startsWith("file:") ? text.toStdString() : QUrl::fromLocalFile(text).toString().toStdString();
}

void Document::close() {
    if (QWidget* window = windowForSheet()) {
        window->hide();
    }
    // This frees the document if the controller holds it, so nothing may touch its members
    // afterwards.
    DocumentController::shared().removeDocument(this);
}

DocumentController& DocumentController::shared() {
    static DocumentController controller;
    return controller;
}

// Only documents without a file hold a name, so one that gets a file releases its own. The lowest
// free number is taken: beside "Untitled" and "Untitled 3" the next is "Untitled 2".
std::string DocumentController::nextUntitledName() const {
    std::set<std::string> taken;
    for (const auto& document : m_documents) {
        if (document->m_fileURL.empty()) {
            taken.insert(document->m_untitledName);
        }
    }
    if (!taken.count("Untitled")) {
        return "Untitled";
    }
    for (int n = 2;; ++n) {
        std::string name = "Untitled " + std::to_string(n);
        if (!taken.count(name)) {
            return name;
        }
    }
}

Document* DocumentController::openUntitledDocument(bool display, std::string* error) {
    std::unique_ptr<Document> document = m_factory ? m_factory() : nullptr;
    if (!document) {
        if (error) {
            *error = m_factory ? "the document could not be made" : "no document type";
        }
        return nullptr;
    }
    document->m_untitledName = nextUntitledName();
    Document* raw = document.get();
    // Added before it is shown, so that showWindows() already finds the document in the
    // controller.
    addDocument(std::move(document));
    if (display) {
        raw->showWindows();
    }
    return raw;
}

void DocumentController::addDocument(std::unique_ptr<Document> document) {
    if (document) {
        m_documents.push_back(std::move(document));
    }
}

// The pointer is only compared, so one that is not in the list is ignored.
void DocumentController::removeDocument(Document* document) {
    auto it = std::find_if(m_documents.begin(), m_documents.end(),
                           [document](const auto& held) { return held.get() == document; });
    if (it == m_documents.end()) {
        return;
    }
    // Out of the list before it is freed, so that its destructor sees a consistent list.
    std::unique_ptr<Document> owned = std::move(*it);
    m_documents.erase(it);
}

std::vector<Document*> DocumentController::documents() const {
    std::vector<Document*> list;
    for (const auto& document : m_documents) {
        list.push_back(document.get());
    }
    return list;
}

Document* DocumentController::currentDocument() const {
    if (m_documents.empty()) {
        return nullptr;
    }
    // The active window may belong to no document, such as a dialog; then the document added last
    // is returned.
    if (QWidget* active = QApplication::activeWindow()) {
        for (const auto& document : m_documents) {
            if (document->windowForSheet() == active) {
                return document.get();
            }
        }
    }
    return m_documents.back().get();
}

// Frees the last document first and looks at the list afresh each time. It does not go through
// close(), so an override of that is not run.
void DocumentController::closeAll() {
    while (!m_documents.empty()) {
        removeDocument(m_documents.back().get());
    }
}

void DocumentController::noteNewRecentDocumentURL(const std::string& url) {
    // Taking the URL out first keeps it from appearing twice: noting b in a, b, c gives b, a, c.
    m_recent.erase(std::remove(m_recent.begin(), m_recent.end(), url), m_recent.end());
    m_recent.insert(m_recent.begin(), url);
}

} // namespace qelp
