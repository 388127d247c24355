/*
 * Ties the check boxes of a settings pane to stored preferences by way of Qt properties. A click
 * goes from the bound check box to the property's setter, whose change signal wakes an observer
 * registered in the constructor, and that observer stores the preference. Code that sets a
 * property takes the same path as a click. The observers exist from construction on, the widgets
 * only once load_view has run. Both sides name the properties by string, so the compiler does not
 * notice when a renamed property no longer matches.
 */
#include "QRLGeneralPreferencesViewController.h"

#include "QRLApp.h"
#include "QRLBinding.h"
#include "QRLLicensesWindowController.h"
#include "QRLLoginItem.h"
#include "QRLManagedSSHConfig.h"
#include "QRLNotifier.h"
#include "QRLPreferences.h"
#include "QRLSettings.h"
#include "ui_GeneralPreferencesView.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>

namespace {

// Reduces the observed value with QRLBinding::is_set, the same test that decides about the login
// item, so the stored switch and the action taken agree.
void store(QRLPreferences::Key key, const QVariant &value)
{
    QRLPreferences::set_value(key, QRLBinding::is_set(value));
}

} // namespace

// The members are filled straight from the preferences before an observer exists, so loading them
// writes nothing back and leaves the login item alone. The notification service is looked up once,
// here: one that starts later goes unnoticed by this object.
QRLGeneralPreferencesViewController::QRLGeneralPreferencesViewController(QObject *parent)
    : QRLViewController(parent), m_version(qrl_settings().version),
      m_notification_center_available(QRLNotifier::find_notification_center()),
      m_debug_enabled(QRLPreferences::is_on(QRLPreferences::Debug)),
      m_add_as_login_item(QRLPreferences::is_on(QRLPreferences::AddAsLoginItem)),
      m_show_desktop_notifications(QRLPreferences::is_on(QRLPreferences::ShowDesktopNotifications)),
      m_notify_every_sync(QRLPreferences::is_on(QRLPreferences::NotifyEverySync))
{
    set_title(tr("General"));
    // Observation reports changes of value only: setting a switch to what it shows writes
    // nothing.
    observe(this, QStringLiteral("debug_enabled"),
            [this](const QVariant &value, const QRLChange &) { debug_enabled_did_change(value); });
    observe(
        this, QStringLiteral("add_as_login_item"),
        [this](const QVariant &value, const QRLChange &) { add_as_login_item_did_change(value); });
    observe(this, QStringLiteral("show_desktop_notifications"),
            [this](const QVariant &value, const QRLChange &) {
                show_desktop_notifications_did_change(value);
            });
    // The app's notifier reads it at every completed run.
    observe(this, QStringLiteral("notify_every_sync"),
            [](const QVariant &value, const QRLChange &) {
                store(QRLPreferences::NotifyEverySync, value);
            });
}

QRLGeneralPreferencesViewController::~QRLGeneralPreferencesViewController()
{
    // The callbacks capture this, so they are ended while the members they use still exist.
    stop_observing_all();
}

void QRLGeneralPreferencesViewController::set_debug_enabled(bool value)
{
    // The member changes before the signal, because whoever hears the signal reads the property
    // back. The signal also goes out when the value is the same, so a slot connected directly to
    // it must expect repeats.
    m_debug_enabled = value;
    Q_EMIT debug_enabled_changed();
}

void QRLGeneralPreferencesViewController::set_add_as_login_item(bool value)
{
    m_add_as_login_item = value;
    Q_EMIT add_as_login_item_changed();
}

void QRLGeneralPreferencesViewController::set_show_desktop_notifications(bool value)
{
    m_show_desktop_notifications = value;
    Q_EMIT show_desktop_notifications_changed();
}

void QRLGeneralPreferencesViewController::set_notify_every_sync(bool value)
{
    m_notify_every_sync = value;
    Q_EMIT notify_every_sync_changed();
}

QObject *QRLGeneralPreferencesViewController::ssh_config() const
{
    // Null without an app object as well as when the app has no such configuration;
    // bind_ssh_config treats both alike.
    QRLAppInterface *app = qrl_app();
    return app ? app->ssh_config() : nullptr;
}

void QRLGeneralPreferencesViewController::did_click_licenses_button()
{
    // The window controller gets no QObject parent: the unique_ptr alone owns it, so the licences
    // window goes away with this pane.
    if (!m_licences_window_controller)
        m_licences_window_controller = std::make_unique<QRLLicensesWindowController>();
    m_licences_window_controller->show_window();
}

void QRLGeneralPreferencesViewController::debug_enabled_did_change(const QVariant &value)
{
    // The debug log reads this preference at every line.
    store(QRLPreferences::Debug, value);
}

void QRLGeneralPreferencesViewController::add_as_login_item_did_change(const QVariant &value)
{
    // The preference first, then the login item, as the start-up code reads them.
    store(QRLPreferences::AddAsLoginItem, value);
    if (QRLBinding::is_set(value))
        QRLLoginItem::add_app_to_login_items();
    else
        QRLLoginItem::remove_app_from_login_items();
}

void QRLGeneralPreferencesViewController::show_desktop_notifications_did_change(
    const QVariant &value)
{
    // The notifier reads this preference at every notification.
    store(QRLPreferences::ShowDesktopNotifications, value);
}

QWidget *QRLGeneralPreferencesViewController::load_view()
{
    auto *view = new QWidget;
    m_ui = std::make_unique<Ui::GeneralPreferencesView>();
    m_ui->setupUi(view);
    m_ui->versionLabel->setText(m_version);
    QRLBinding::checked(m_ui->debugEnabledCheckBox, this, QStringLiteral("debug_enabled"));
    QRLBinding::checked(m_ui->addAsLoginItemCheckBox, this, QStringLiteral("add_as_login_item"));
    QRLBinding::checked(m_ui->showDesktopNotificationsCheckBox, this,
                        QStringLiteral("show_desktop_notifications"));
    QRLBinding::enabled(m_ui->showDesktopNotificationsCheckBox, this,
                        QStringLiteral("notification_center_available"));
    QRLBinding::checked(m_ui->notifyEverySyncCheckBox, this, QStringLiteral("notify_every_sync"));
    // Follows the switch above as it changes. Turning that one off disables this box but leaves
    // its own value and preference as they were.
    QRLBinding::enabled(m_ui->notifyEverySyncCheckBox, this,
                        QStringLiteral("show_desktop_notifications"));
    // The reverse of the enabled state above: the explanation is visible just when no notification
    // service was found.
    QRLBinding::bind(m_ui->notificationsUnavailableLabel, this,
                     QStringLiteral("notification_center_available"),
                     [label = m_ui->notificationsUnavailableLabel](const QVariant &value) {
                         label->setVisible(!QRLBinding::is_set(value));
                     });
    bind_ssh_config();
    connect(m_ui->licensesButton, &QAbstractButton::clicked, this,
            &QRLGeneralPreferencesViewController::did_click_licenses_button);
    return view;
}

void QRLGeneralPreferencesViewController::bind_ssh_config()
{
    QCheckBox *check = m_ui->manageSSHConfigCheckBox;
    QLabel *label = m_ui->sshConfigManualLabel;
    QLineEdit *line = m_ui->sshConfigIncludeLineEdit;
    // Without the object the dotted paths below would have nothing to lead to, so the three
    // widgets are hidden and no binding is made.
    if (!ssh_config()) {
        for (QWidget *widget : std::initializer_list<QWidget *>{check, label, line})
            widget->hide();
        return;
    }
    QRLBinding::checked(check, this, QStringLiteral("ssh_config.enabled"));
    // Fills in the text only, even when the reason is empty. Whether the label is seen is decided
    // by the next binding.
    QRLBinding::bind(label, this, QStringLiteral("ssh_config.manual_include_reason"),
                     [label](const QVariant &reason) {
                         label->setText(tr("Quarlo did not change ~/.ssh/config: %1. Add this "
                                           "line at its top to reach your boxes by name:")
                                            .arg(reason.toString()));
                     });
    // The line to add governs both widgets: an empty one hides label and field together, any other
    // text shows both.
    QRLBinding::bind(line, this, QStringLiteral("ssh_config.manual_include_line"),
                     [label, line](const QVariant &value) {
                         line->setText(value.toString());
                         label->setVisible(!value.toString().isEmpty());
                         line->setVisible(!value.toString().isEmpty());
                     });
}
