/*
 * Asks for a name and a password in a modal sheet and hands them back only when OK ends it. ask
 * has loadWindow build the dialog on first use, fills it and blocks in showModalSheet until a
 * button or cancel() calls endSheet with kOk or kCancel. The dialog is kept for later calls, so
 * ask sets anew whatever differs between them. The raw widget pointers live only as long as the
 * dialog, which is why loadWindow must run before they are used.
 */
#include "client/ui/auth_dialog.h"

#include <QCheckBox>
#include <QDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "client/core/bundle.h"

namespace {
constexpr int kOk = 1;
constexpr int kCancel = 0;
} // namespace

// Starts without a window: loadWindow builds it on demand and passes it on with setWindow.
QELCAuthDialogController::QELCAuthDialogController() : qelp::Sheet(nullptr, kCancel) {}

QELCAuthDialogController::~QELCAuthDialogController() {
    // An open sheet is ended before its dialog is deleted. If a parent window has already deleted
    // the dialog, the QPointer is null and the delete does nothing.
    cancel();
    delete m_dialog;
}

QDialog* QELCAuthDialogController::loadWindow() {
    // The QPointer turns null when the dialog is deleted with its window; the next call then
    // builds a new one and replaces every widget pointer below.
    if (m_dialog) return m_dialog;
    m_dialog = new QDialog;
    m_dialog->setObjectName("QELCAuthDialog");
    auto* layout = new QVBoxLayout(m_dialog);
    m_titleLabel = new QLabel(m_dialog);
    m_descriptionLabel = new QLabel(m_dialog);
    m_descriptionLabel->setWordWrap(true);
    layout->addWidget(m_titleLabel);
    layout->addWidget(m_descriptionLabel);
    // Shown on a retry: the caution image and its line.
    auto* warning = new QHBoxLayout;
    m_warnIcon = new QLabel(m_dialog);
    m_warnIcon->setObjectName("warnIcon");
    const int side = m_dialog->style()->pixelMetric(QStyle::PM_MessageBoxIconSize);
    m_warnIcon->setPixmap(m_dialog->style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(side, side));
    m_warnLabel = new QLabel(
        QString::fromUtf8(qelc::localizedString("The credentials did not work", "").c_str()), m_dialog);
    m_warnLabel->setObjectName("warnLabel");
    warning->addWidget(m_warnIcon);
    warning->addWidget(m_warnLabel, 1);
    layout->addLayout(warning);
    auto* form = new QFormLayout;
    m_nameLabel = new QLabel(QString::fromUtf8(qelc::localizedString("Name:", "").c_str()), m_dialog);
    m_nameLabel->setObjectName("nameLabel");
    m_nameField = new QLineEdit(m_dialog);
    m_nameField->setObjectName("name");
    m_passField = new QLineEdit(m_dialog);
    m_passField->setObjectName("password");
    m_passField->setEchoMode(QLineEdit::Password);
    form->addRow(m_nameLabel, m_nameField);
    form->addRow(QString::fromUtf8(qelc::localizedString("Password:", "").c_str()), m_passField);
    layout->addLayout(form);
    m_rememberMeCheckBox =
        new QCheckBox(QString::fromUtf8(qelc::localizedString("Remember me", "").c_str()), m_dialog);
    m_rememberMeCheckBox->setObjectName("remember");
    layout->addWidget(m_rememberMeCheckBox);
    auto* buttons = new QHBoxLayout;
    auto* cancelButton =
        new QPushButton(QString::fromUtf8(qelc::localizedString("Cancel", "").c_str()), m_dialog);
    m_okButton = new QPushButton(QString::fromUtf8(qelc::localizedString("OK", "").c_str()), m_dialog);
    m_okButton->setObjectName("ok");
    m_okButton->setDefault(true);
    buttons->addStretch();
    buttons->addWidget(cancelButton);
    buttons->addWidget(m_okButton);
    layout->addLayout(buttons);
    // These connections capture the controller. They end with their buttons, and the destructor
    // deletes the dialog while the controller still exists.
    QObject::connect(m_okButton, &QPushButton::clicked, [this] { endSheet(kOk); });
    QObject::connect(cancelButton, &QPushButton::clicked, [this] { endSheet(kCancel); });
    QObject::connect(m_nameField, &QLineEdit::textChanged, [this] { lockLoginIfNeeded(); });
    setWindow(m_dialog);
    return m_dialog;
}

// Runs on each change of the name and once from ask. An empty name disables the password field and
// OK, so the button cannot end the sheet without one. Only emptiness counts: a single space
// passes.
void QELCAuthDialogController::lockLoginIfNeeded() {
    const bool hasName = !m_nameField->text().isEmpty();
    m_passField->setEnabled(hasName);
    m_okButton->setEnabled(hasName);
    // Without a name the name's label turns red; otherwise it has the standard text colour.
    QPalette palette = m_nameLabel->palette();
    // The normal colour comes from the dialog's palette, because the label's own may still hold
    // the red of an earlier call.
    palette.setColor(QPalette::WindowText,
                     hasName ? m_dialog->palette().color(QPalette::WindowText) : QColor(Qt::red));
    m_nameLabel->setPalette(palette);
}

// The three pointers must not be null: they are read to fill the sheet and written only on OK, so
// a cancel leaves the caller's values as they were.
bool QELCAuthDialogController::ask(QWidget* window, const std::string& host, bool firstAttempt,
                                   std::string* name, std::string* password, bool* rememberMe) {
    loadWindow();
    m_nameField->setText(QString::fromStdString(*name));
    m_passField->setText(QString::fromStdString(*password));
    // Remember-me without a name has nothing to remember.
    m_rememberMeCheckBox->setChecked(*rememberMe && !name->empty());
    // An empty host is replaced by the localized word for "host", so the quotes in the description
    // are not left empty.
    const std::string shownHost = host.empty() ? qelc::localizedString("host", "") : host;
    std::string description =
        firstAttempt
            ? qelc::localizedString("This credentials will be used to connect to '%@'", "")
            : qelc::localizedString("The credentials that were used to connect to '%@' did not work.\n"
                                    "Please enter new credentials.",
                                    "");
    // The host goes in after the translation is looked up, since the key contains the placeholder.
    // With host "alpha" the quoted part becomes 'alpha'; a translation without "%@" is shown
    // unchanged.
    if (const auto at = description.find("%@"); at != std::string::npos)
        description.replace(at, 2, shownHost);
    m_titleLabel->setText(QString::fromUtf8(
        qelc::localizedString(firstAttempt ? "Enter your credentials" : "The credentials did not work", "")
            .c_str()));
    m_descriptionLabel->setText(QString::fromUtf8(description.c_str()));
    m_warnIcon->setVisible(!firstAttempt);
    m_warnLabel->setVisible(!firstAttempt);
    // Needed besides the textChanged connection: setText with the text already present emits no
    // signal, as with an empty name in a newly built dialog.
    lockLoginIfNeeded();
    if (showModalSheet(window) != kOk) {
        m_passField->clear();
        return false;
    }
    *name = m_nameField->text().toStdString();
    *password = m_passField->text().toStdString();
    *rememberMe = m_rememberMeCheckBox->isChecked();
    // The dialog is kept after this call, so the typed password is not left in its field.
    m_passField->clear();
    return true;
}

void QELCAuthDialogController::cancel() {
    // Does nothing without an active sheet. With one, ask returns false, just as after the Cancel
    // button.
    if (isActiveSheet()) endSheet(kCancel);
}
