/*
 * Builds and runs a modal About panel that switches between an information page and a credits
 * page. The constructor reads the system information, creates the widgets and then fills them from
 * the bundle's dictionary and the localized texts. Button clicks other than OK pass through
 * onCommand, which opens links, flips the page or copies the support block and queues an alert.
 * The hidden flags of the two page widgets are the only record of the current page, and checkView
 * derives the button text and the picture from them. The panel is reused between showings, so
 * closing it puts the information page back.
 */
#include "client/windows/about/about_window.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>

#include <memory>

#include "client/core/bundle.h"
#include "client/core/utilities.h"
#include "platform/base/dispatch.h"
#include "platform/gui/alert.h"

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}
std::string plain(const char* key) {
    return qelc::localizedString(key, "");
}
// The fallback must not be null, since a std::string is made from it when the lookup yields
// nothing. The result is an own copy, so callers may pass a pointer into a temporary.
std::string withDefault(const char* key, const char* fallback) {
    return ::LocalizedStringWithDefault(key, fallback).value_or(fallback);
}
std::string info(const char* key) {
    return qelc::infoDictionaryString(key);
}

// A missing resource and a file that can't be loaded both give a null pixmap, so callers test
// isNull() and choose their own substitute.
QPixmap namedImage(const std::string& name) {
    if (auto path = qelc::resourcePath(name + ".png")) {
        return QPixmap(qs(*path));
    }
    return {};
}

// Closing the panel by its title bar goes the same way as the OK button.
class AboutPanel : public QDialog {
public:
    std::function<void()> willClose;

protected:
    // QDialog sends accept, reject, the Escape key and the closing of a visible dialog through
    // done(), so this one override catches them all. The callback runs first, while the panel is
    // still on screen.
    void done(int r) override {
        if (willClose) willClose();
        QDialog::done(r);
    }
};

QLabel* line(QWidget* parent, const char* name) {
    auto* l = new QLabel(parent);
    l->setObjectName(name);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return l;
}

} // namespace

QELCURLButton::QELCURLButton(QWidget* parent) : QPushButton(parent) {
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    // Without a focus policy the links stay out of the tab order and a click on them leaves the
    // keyboard focus where it was.
    setFocusPolicy(Qt::NoFocus);
    setStyleSheet("QPushButton { color: blue; text-decoration: underline; border: none; text-align: left; }");
}

void QELCURLButton::setTitle(const QString& title) {
    setText(title);
}

// The order matters: awakeFromNib writes into widgets that build creates, and both may use m_info,
// which is read once here and not refreshed later.
QELCAboutController::QELCAboutController() : m_info(qelc::about::readSystemInfo()) {
    build();
    awakeFromNib();
}

QELCAboutController::~QELCAboutController() {
    // The panel owns the other widgets through Qt's parent chain, so this one delete frees them
    // all. The QPointer is null if the panel has already gone, and the delete then does nothing.
    delete m_window;
}

void QELCAboutController::build() {
    auto* panel = new AboutPanel;
    panel->willClose = [this] { windowWillClose(); };
    m_window = panel;
    m_window->setObjectName("QELCAboutPanel");
    m_window->setWindowTitle("About qelclient");
    auto* layout = new QHBoxLayout(m_window);
    m_logo = new QLabel(m_window);
    m_logo->setObjectName("logo");
    m_logo->setFixedSize(128, 128);
    m_logo->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_logo, 0, Qt::AlignTop);
    auto* right = new QVBoxLayout;
    layout->addLayout(right);

    m_productInfoView = new QWidget(m_window);
    m_productInfoView->setObjectName("productInfoView");
    auto* infoLayout = new QVBoxLayout(m_productInfoView);
    m_progName = line(m_productInfoView, "progName");
    QFont bold = m_progName->font();
    bold.setBold(true);
    m_progName->setFont(bold);
    m_versionInfo = line(m_productInfoView, "versionInfo");
    m_buildInfo = line(m_productInfoView, "buildInfo");
    m_copyrights = line(m_productInfoView, "copyrights");
    m_companyURL = new QELCURLButton(m_productInfoView);
    m_companyURL->setObjectName("companyURL");
    m_system = line(m_productInfoView, "system");
    m_supportURL = new QELCURLButton(m_productInfoView);
    m_supportURL->setObjectName("supportURL");
    m_supportURL->setTitle(qs(plain("Support")));
    auto* supportRow = new QHBoxLayout;
    m_advancedInfo = new QPushButton(qs(plain("Support Info")), m_productInfoView);
    m_advancedInfo->setObjectName("advancedInfo");
    m_supportNote = line(m_productInfoView, "supportNote");
    m_supportNote->setText("Copies system information for a support request");
    m_supportNote->setWordWrap(true);
    supportRow->addWidget(m_advancedInfo);
    supportRow->addWidget(m_supportNote, 1);
    // The element type is spelled out because labels and buttons are mixed here and a plain braced
    // list would have no common type to deduce.
    for (QWidget* w : std::initializer_list<QWidget*>{m_progName, m_versionInfo, m_buildInfo, m_copyrights,
                                                      m_companyURL, m_system, m_supportURL}) {
        infoLayout->addWidget(w);
    }
    infoLayout->addLayout(supportRow);
    right->addWidget(m_productInfoView);

    m_productCreditsView = new QWidget(m_window);
    m_productCreditsView->setObjectName("productCreditsView");
    auto* creditsLayout = new QVBoxLayout(m_productCreditsView);
    m_authors = line(m_productCreditsView, "authors");
    m_design = line(m_productCreditsView, "design");
    m_idea = line(m_productCreditsView, "idea");
    m_companyName = line(m_productCreditsView, "companyName");
    for (QLabel* l : {m_authors, m_design, m_idea, m_companyName}) {
        creditsLayout->addWidget(l);
    }
    creditsLayout->addStretch();
    right->addWidget(m_productCreditsView);

    auto* buttons = new QHBoxLayout;
    m_btCredits = new QPushButton(m_window);
    m_btCredits->setObjectName("btCredits");
    m_btOK = new QPushButton(qs(plain("OK")), m_window);
    m_btOK->setObjectName("btOK");
    m_btOK->setDefault(true);
    buttons->addWidget(m_btCredits);
    buttons->addStretch();
    buttons->addWidget(m_btOK);
    right->addLayout(buttons);

    for (QPushButton* b : {m_btCredits, static_cast<QPushButton*>(m_companyURL),
                           static_cast<QPushButton*>(m_supportURL), m_advancedInfo}) {
        // The panel is the connection's context object, so the captured controller pointer is not
        // used by clicks after the panel is destroyed.
        QObject::connect(b, &QPushButton::clicked, m_window, [this, b] { onCommand(b); });
    }
    // OK bypasses onCommand and closes the panel, which reaches done() and its reset of the page
    // just as the title bar does.
    QObject::connect(m_btOK, &QPushButton::clicked, m_window, [this] { m_window->close(); });
}

std::string QELCAboutController::versionInfoString() const {
    return qelc::about::versionInfoString(info("CFBundleVersion"), info("QELBuildDate"), m_info);
}

void QELCAboutController::awakeFromNib() {
    // This icon is only the last resort: checkView, called further down, replaces it when it finds
    // a page picture or the general one.
    const QPixmap icon = namedImage(info("CFBundleIconFile"));
    m_logo->setPixmap(icon.isNull() ? QApplication::windowIcon().pixmap(128) : icon);

    const std::string buildInfo = info("QELBuildInfo");
    m_buildInfo->setText(qs("build: " + buildInfo));
    m_buildInfo->setVisible(!buildInfo.empty());

    std::string name = info("CFBundleDisplayName");
    if (!name.empty()) {
        name = ::LocalizeBrandInString(name) + " for " + m_info.osName;
    }
    m_progName->setText(qs(name));
    std::string format = withDefault("aboutTitleFmt", "About %@");
    // With the format "About %@" and the name "Demo for Linux" the title becomes "About Demo for
    // Linux". Only the first placeholder is replaced, and a format without one is used unchanged.
    // If either string is empty, the title set in build is kept and passed through the brand
    // replacement.
    if (!format.empty() && !name.empty()) {
        if (const auto at = format.find("%@"); at != std::string::npos) {
            format.replace(at, 2, name);
        }
        m_window->setWindowTitle(qs(format));
    } else {
        m_window->setWindowTitle(qs(::LocalizeBrandInString(m_window->windowTitle().toStdString())));
    }
    const std::string version = info("CFBundleVersion");
    const std::string date = info("QELBuildDate");
    m_versionInfo->setText(qs(date.empty() ? version : version + "/" + date));
    m_copyrights->setText(qs(withDefault("QELIDS_BRANDCOPY", "")));
    m_system->setText(qs(qelc::about::shortOSEnvironment(m_info)));
    // The text given to the label in build doubles as the fallback here. The temporary string
    // behind c_str() lives until the whole statement ends, so the pointer stays valid during the
    // lookup.
    m_supportNote->setText(
        qs(withDefault("supportInfoToolTip", m_supportNote->text().toStdString().c_str())));

    const QUrl home(qs(withDefault("QELIDS_BRANDHOME", "")));
    if (!home.isEmpty() && home.isValid()) {
        m_companyURL->setUrl(home);
        m_companyURL->setTitle(home.host());
    }
    // The company link disappears when no usable address was set. The support button stays visible
    // either way, and onCommand ignores a click on it while its address is empty.
    m_companyURL->setVisible(!m_companyURL->url().isEmpty());
    const QUrl help(qs(withDefault("QELIDS_BRANDHELP", "")));
    if (!help.isEmpty() && help.isValid()) {
        m_supportURL->setUrl(help);
    }
    m_authors->setText("Written by the qelclient developers");
    m_design->setText("Design by the qelclient developers");
    m_idea->setText("An idea of the qelclient developers");
    m_companyName->setText(qs(withDefault("QELIDS_BRANDCOMP", "")));

    m_productInfoView->show();
    m_productCreditsView->hide();
    checkView();
    m_btOK->setFocus();
}

void QELCAboutController::checkView() {
    // Restores the rule that exactly one page is shown: with none, the information page appears;
    // with both, the credits go. isHidden() is used because it reports a page's own flag even
    // while the panel is not on screen, when isVisible() would be false for both.
    if (m_productInfoView->isHidden() && m_productCreditsView->isHidden()) {
        m_productInfoView->show();
    } else if (!m_productInfoView->isHidden() && !m_productCreditsView->isHidden()) {
        m_productCreditsView->hide();
    }
    const bool infoPage = !m_productInfoView->isHidden();
    m_btCredits->setText(qs(plain(infoPage ? "Credits" : "< Back")));
    QPixmap image = namedImage(infoPage ? "qelmabout" : "qelmcred");
    // Page pictures are shown at their own size; only the general picture is scaled to fit the 128
    // by 128 label. If neither loads, the label keeps the pixmap it had.
    if (image.isNull()) {
        image = namedImage("qelclient");
        if (!image.isNull()) {
            image = image.scaled(m_logo->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
        }
    }
    if (!image.isNull()) {
        m_logo->setPixmap(image);
    }
}

std::string QELCAboutController::copySupportInfo() {
    // The program name is taken from the label, so the block carries the same localized name as
    // the window and depends on awakeFromNib having run.
    const std::string block = qelc::about::supportBlock(m_progName->text().toStdString(), versionInfoString(),
                                                        info("QELBuildInfo"), m_info);
    QApplication::clipboard()->setText(qs(block));
    return block;
}

std::string QELCAboutController::copyAdvancedInfo() {
    const std::string block = qelc::about::advancedInfoBlock(
        m_progName->text().toStdString(), info("CFBundleVersion"), info("QELBuildDate"), m_info);
    QApplication::clipboard()->setText(qs(block));
    return block;
}

void QELCAboutController::onCommand(QObject* sender) {
    if (!sender) {
        return;
    }
    if (sender == m_companyURL || sender == m_supportURL) {
        // The comparison above has established that the sender is one of the two link buttons,
        // which is what makes the unchecked cast valid.
        const QUrl url = static_cast<QELCURLButton*>(sender)->url();
        if (!url.isEmpty()) {
            QDesktopServices::openUrl(url);
        }
    } else if (sender == m_btCredits) {
        // If both pages are somehow visible, neither branch runs and checkView settles it by
        // hiding the credits.
        if (m_productCreditsView->isHidden()) {
            m_productCreditsView->show();
            m_productInfoView->hide();
        } else if (m_productInfoView->isHidden()) {
            m_productInfoView->show();
            m_productCreditsView->hide();
        }
        checkView();
    } else if (sender == m_advancedInfo) {
        // The clipboard is filled before the alert reports it, and the mail body reuses the same
        // block, so both carry identical text.
        const std::string block = copySupportInfo();
        // The support address is a setting of the bundle, not a text: its Info dictionary holds it.
        const QUrl mail(
            qs(qelc::about::supportMailAddress(info("supportMail"), m_progName->text().toStdString(), block)),
            QUrl::StrictMode);
        const QUrl support = m_supportURL->url();
        auto alert = std::make_shared<qelp::Alert>();
        alert->setWindowTitle(m_window->windowTitle().toStdString());
        alert->setStyle(qelp::Alert::Style::Informational);
        alert->setMessageText(withDefault("supportInfoCopiedMsg", "Support info copied into clipboard"));
        alert->setInformativeText(withDefault(
            "supportInfoCopiedDescript", "System and application related information copied into clipboard"));
        // The second argument is the value compared with the result below: 0 opens the mail, -1
        // the support page if it has an address, and 1 just closes the alert.
        alert->addButton(plain("Close"), 1);
        alert->addButton(plain("Support website"), -1);
        alert->addButton(plain("E-Mail to support"), 0);
        QPointer<QDialog> window = m_window;
        // After the button's action has returned.
        qelp::mainQueue().async([alert, window, mail, support] {
            if (!window) return;
            const int result = alert->runModalSheet(window);
            if (result == 0) {
                QDesktopServices::openUrl(mail);
            } else if (result == -1 && !support.isEmpty()) {
                QDesktopServices::openUrl(support);
            }
        });
    }
}

void QELCAboutController::windowWillClose() {
    m_productInfoView->show();
    m_productCreditsView->hide();
    checkView();
}

void QELCAboutController::showWindow() {
    // A panel that is already visible is only brought forward, which avoids a second, nested
    // exec() on the same dialog.
    if (m_window->isVisible()) {
        m_window->raise();
        m_window->activateWindow();
        return;
    }
    m_btOK->setFocus();
    // Qt applies a changed modality when a window is next shown, so it is set while the panel is
    // still hidden. exec() then blocks until done() ends the loop.
    m_window->setWindowModality(Qt::ApplicationModal);
    m_window->exec();
}

QELCAboutController& QELCSharedAboutController() {
    // The first call creates widgets and so needs a running QApplication. The object is never
    // deleted, so its panel is not torn down by static destructors after the application object
    // has gone.
    static auto* controller = new QELCAboutController;
    return *controller;
}
