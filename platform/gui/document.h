#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/api.h"

class QWidget;

namespace qelp {

// A document: one window of the application with an optional file. Main thread only.
class QEL_PLATFORM_API Document {
public:
    Document();
    virtual ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // The file's name without its extension; else the untitled name the controller gave it.
    std::string displayName() const;
    void setDisplayName(const std::string& name) { m_displayName = name; }
    const std::string& fileURL() const { return m_fileURL; }
    // A path or a "file://" URL; stored as a URL.
    void setFileURL(const std::string& pathOrURL);
    void setUndoEnabled(bool enabled) { m_undoEnabled = enabled; }
    bool undoEnabled() const { return m_undoEnabled; }

    // The window that sheets and message boxes about this document attach to.
    virtual QWidget* windowForSheet() const = 0;
    // Shows the document's window.
    virtual void showWindows() = 0;
    // Closes the window and removes the document from the controller, which frees it.
    virtual void close();

private:
    friend class DocumentController;
    std::string m_displayName;
    std::string m_untitledName;
    std::string m_fileURL;
    bool m_undoEnabled = true;
};

// The application's documents in the order they were added.
class QEL_PLATFORM_API DocumentController {
public:
    using Factory = std::function<std::unique_ptr<Document>()>;

    static DocumentController& shared();

    void setDocumentFactory(Factory factory) { m_factory = std::move(factory); }
    // A new document from the factory, named "Untitled", "Untitled 2", ... and added; displayed
    // when asked. Null without a factory or when it made none.
    Document* openUntitledDocument(bool display, std::string* error = nullptr);

    void addDocument(std::unique_ptr<Document> document);
    // Frees the document.
    void removeDocument(Document* document);
    std::vector<Document*> documents() const;
    // The document of the active window, else the one added last; null without documents.
    Document* currentDocument() const;
    // Removes and frees every document (at shut-down).
    void closeAll();

    void noteNewRecentDocumentURL(const std::string& url);
    const std::vector<std::string>& recentDocumentURLs() const { return m_recent; }

private:
    std::string nextUntitledName() const;

    Factory m_factory;
    std::vector<std::unique_ptr<Document>> m_documents;
    std::vector<std::string> m_recent;
};

} // namespace qelp
