#pragma once

#include <QPointer>

#include <string>

#include "platform/gui/sheet.h"

class QCheckBox;
class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;

// The credentials sheet: a name, a password, OK and Cancel. Main thread only.
class QELCAuthDialogController : public qelp::Sheet {
public:
    QELCAuthDialogController();
    ~QELCAuthDialogController() override;

    // Runs the sheet on the window, filled with the remembered name, password and remember-me
    // state; true with the name, password and remember-me state on OK.
    bool ask(QWidget* window, const std::string& host, bool firstAttempt, std::string* name,
             std::string* password, bool* rememberMe);
    // Ends an open sheet as cancelled.
    void cancel();

private:
    QDialog* loadWindow() override;
    void lockLoginIfNeeded();

    QPointer<QDialog> m_dialog; // the sheet may parent it to the window, which then deletes it
    QLabel* m_titleLabel = nullptr;
    QLabel* m_descriptionLabel = nullptr;
    QLabel* m_nameLabel = nullptr;
    QLabel* m_warnIcon = nullptr;
    QLabel* m_warnLabel = nullptr;
    QLineEdit* m_nameField = nullptr;
    QLineEdit* m_passField = nullptr;
    QPushButton* m_okButton = nullptr;
    QCheckBox* m_rememberMeCheckBox = nullptr;
};
