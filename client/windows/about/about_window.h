#pragma once

#include <QPointer>
#include <QPushButton>
#include <QUrl>

#include <string>

#include "client/windows/about/about_texts.h"

class QDialog;
class QLabel;
class QWidget;

// A button that looks and acts like a link: underlined, blue, the pointing hand over it.
class QELCURLButton : public QPushButton {
public:
    explicit QELCURLButton(QWidget* parent = nullptr);
    QUrl url() const { return m_url; }
    void setUrl(const QUrl& url) { m_url = url; }
    void setTitle(const QString& title);

private:
    QUrl m_url;
};

// The About window: program name, version, system line, links, and a credits page. The support
// button copies a block of system information to the clipboard and offers the support page or a
// mail to support. Main thread only.
class QELCAboutController {
public:
    QELCAboutController();
    ~QELCAboutController();
    QELCAboutController(const QELCAboutController&) = delete;
    QELCAboutController& operator=(const QELCAboutController&) = delete;

    QDialog* window() const { return m_window; }
    // Orders the window front when it runs already; otherwise runs it application-modally.
    void showWindow();
    void onCommand(QObject* sender);
    void checkView();
    // Builds the support block and puts it on the clipboard.
    std::string copySupportInfo();
    // Builds the compact block (program, version, model, system, processor) and puts it on the
    // clipboard.
    std::string copyAdvancedInfo();
    std::string versionInfoString() const;
    const qelc::about::SystemInfo& systemInfo() const { return m_info; }

private:
    void build();
    void awakeFromNib();
    void windowWillClose();

    qelc::about::SystemInfo m_info;
    QPointer<QDialog> m_window;
    QLabel* m_logo = nullptr;
    QLabel* m_buildInfo = nullptr;
    QPushButton* m_btCredits = nullptr;
    QPushButton* m_btOK = nullptr;
    QWidget* m_productInfoView = nullptr;
    QLabel* m_progName = nullptr;
    QLabel* m_versionInfo = nullptr;
    QLabel* m_copyrights = nullptr;
    QELCURLButton* m_companyURL = nullptr;
    QLabel* m_system = nullptr;
    QELCURLButton* m_supportURL = nullptr;
    QLabel* m_supportNote = nullptr;
    QPushButton* m_advancedInfo = nullptr;
    QWidget* m_productCreditsView = nullptr;
    QLabel* m_authors = nullptr;
    QLabel* m_design = nullptr;
    QLabel* m_idea = nullptr;
    QLabel* m_companyName = nullptr;
};

// The application's About window, made on first use.
QELCAboutController& QELCSharedAboutController();
