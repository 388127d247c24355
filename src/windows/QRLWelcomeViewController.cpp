/*
 * Builds the first onboarding screen and turns its one choice, existing account or new one, into a
 * move to the sign-in or sign-up screen. The choice lives in a bool property: toggling the radio
 * button writes it, and a binding on it sets both radio buttons. The Continue button and the
 * Return key end in the same click handler, which reads the bool and asks the window controller
 * for the next screen.
 */
#include "QRLWelcomeViewController.h"

#include "QRLBinding.h"
#include "QRLImages.h"
#include "QRLWelcomeWindowController.h"
#include "ui_WelcomeView.h"

#include <QKeyEvent>

QRLWelcomeViewController::QRLWelcomeViewController(QRLWelcomeWindowController *window_controller)
    : m_window_controller(window_controller)
{}

QRLWelcomeViewController::~QRLWelcomeViewController() = default;

void QRLWelcomeViewController::set_user_has_account(bool value)
{
    m_user_has_account = value;
    // Emitted even when the value is unchanged, so a caller that must not notify twice compares
    // first, as the toggled handler in load_view does.
    Q_EMIT user_has_account_changed();
}

void QRLWelcomeViewController::did_click_continue_button()
{
    if (m_user_has_account)
        m_window_controller->show_sign_in_view();
    else
        m_window_controller->show_sign_up_view();
}

QWidget *QRLWelcomeViewController::load_view()
{
    auto *view = new QWidget;
    m_ui = std::make_unique<Ui::WelcomeView>();
    m_ui->setupUi(view);
    QRLImages::show_picture(m_ui->pictureLabel, QStringLiteral("quarlo-logo"), QSize(96, 96));
    QRLBinding::bind(m_ui->haveAccountRadioButton, this, QStringLiteral("user_has_account"),
                     [this](const QVariant &value) {
                         const bool has = QRLBinding::is_set(value);
                         m_ui->haveAccountRadioButton->setChecked(has);
                         m_ui->newAccountRadioButton->setChecked(!has);
                     });
    connect(m_ui->haveAccountRadioButton, &QAbstractButton::toggled, this, [this](bool checked) {
        // When the property changes first, setChecked in the binding fires toggled with the value
        // already stored; the comparison stops that echo from emitting the change signal again.
        if (checked != m_user_has_account)
            set_user_has_account(checked);
    });
    connect(m_ui->continueButton, &QAbstractButton::clicked, this,
            &QRLWelcomeViewController::did_click_continue_button);
    // Return continues, as the default button of the screen would (the window is no dialog):
    // the radio buttons leave the key to the screen.
    view->installEventFilter(this);
    m_ui->continueButton->setDefault(true);
    return view;
}

bool QRLWelcomeViewController::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if ((key == Qt::Key_Return || key == Qt::Key_Enter) && m_ui &&
            m_ui->continueButton->isEnabled()) {
            m_ui->continueButton->click();
            // The key press is consumed here, so the view does not handle it as well.
            return true;
        }
    }
    return QRLViewController::eventFilter(watched, event);
}
