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

void store(QRLPreferences::Key key, const QVariant &value)
{
    QRLPreferences::set_value(key, QRLBinding::is_set(value));
}

} // namespace

QRLGeneralPreferencesViewController::QRLGeneralPreferencesViewController(QObject *parent)
    : QRLViewController(parent), _version(QRLSettings().version),
      _notification_center_available(QRLNotifier::find_notification_center()),
      _debug_enabled(QRLPreferences::is_on(QRLPreferences::Debug)),
      _add_as_login_item(QRLPreferences::is_on(QRLPreferences::AddAsLoginItem)),
      _show_desktop_notifications(QRLPreferences::is_on(QRLPreferences::ShowDesktopNotifications))
{
    set_title(QStringLiteral("General"));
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
}

QRLGeneralPreferencesViewController::~QRLGeneralPreferencesViewController()
{
    stop_observing_all();
}

void QRLGeneralPreferencesViewController::set_debug_enabled(bool value)
{
    _debug_enabled = value;
    Q_EMIT debug_enabled_changed();
}

void QRLGeneralPreferencesViewController::set_add_as_login_item(bool value)
{
    _add_as_login_item = value;
    Q_EMIT add_as_login_item_changed();
}

void QRLGeneralPreferencesViewController::set_show_desktop_notifications(bool value)
{
    _show_desktop_notifications = value;
    Q_EMIT show_desktop_notifications_changed();
}

QObject *QRLGeneralPreferencesViewController::ssh_config() const
{
    QRLAppInterface *app = QRLApp();
    return app ? app->ssh_config() : nullptr;
}

void QRLGeneralPreferencesViewController::did_click_licenses_button()
{
    if (!_licences_window_controller)
        _licences_window_controller = std::make_unique<QRLLicensesWindowController>();
    _licences_window_controller->show_window();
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
        QRLLoginItem::addAppToLoginItems();
    else
        QRLLoginItem::removeAppFromLoginItems();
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
    _ui = std::make_unique<Ui::GeneralPreferencesView>();
    _ui->setupUi(view);
    _ui->versionLabel->setText(_version);
    QRLBinding::checked(_ui->debugEnabledCheckBox, this, QStringLiteral("debug_enabled"));
    QRLBinding::checked(_ui->addAsLoginItemCheckBox, this, QStringLiteral("add_as_login_item"));
    QRLBinding::checked(_ui->showDesktopNotificationsCheckBox, this,
                        QStringLiteral("show_desktop_notifications"));
    QRLBinding::enabled(_ui->showDesktopNotificationsCheckBox, this,
                        QStringLiteral("notification_center_available"));
    QRLBinding::bind(_ui->notificationsUnavailableLabel, this,
                     QStringLiteral("notification_center_available"),
                     [label = _ui->notificationsUnavailableLabel](const QVariant &value) {
                         label->setVisible(!QRLBinding::is_set(value));
                     });
    bind_ssh_config();
    connect(_ui->licensesButton, &QAbstractButton::clicked, this,
            &QRLGeneralPreferencesViewController::did_click_licenses_button);
    return view;
}

void QRLGeneralPreferencesViewController::bind_ssh_config()
{
    QCheckBox *check = _ui->manageSSHConfigCheckBox;
    QLabel *label = _ui->sshConfigManualLabel;
    QLineEdit *line = _ui->sshConfigIncludeLineEdit;
    if (!ssh_config()) {
        for (QWidget *widget : std::initializer_list<QWidget *>{check, label, line})
            widget->hide();
        return;
    }
    QRLBinding::checked(check, this, QStringLiteral("ssh_config.enabled"));
    QRLBinding::bind(label, this, QStringLiteral("ssh_config.manual_include_reason"),
                     [label](const QVariant &reason) {
                         label->setText(
                             QStringLiteral("Quarlo did not change ~/.ssh/config: %1. Add this "
                                            "line at its top to reach your boxes by name:")
                                 .arg(reason.toString()));
                     });
    QRLBinding::bind(line, this, QStringLiteral("ssh_config.manual_include_line"),
                     [label, line](const QVariant &value) {
                         line->setText(value.toString());
                         label->setVisible(!value.toString().isEmpty());
                         line->setVisible(!value.toString().isEmpty());
                     });
}
