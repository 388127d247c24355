#pragma once

#include "QRLError.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QMessageBox;
class QWidget;

// The key pair flows shared by the key pair window and the SSH Keys preferences pane: generate a
// key pair, read the public key (asking for the passphrase of an encrypted private key) and
// register it with the service, reporting every failure in an "Error" sheet on the controller's
// window.
//
// A controller owns one through create() and calls the submit_ operations from its actions: they
// return at once and run the flow on the concurrent queue. `generating` and `registering` change
// on that worker (the last `registering` = false of a registration on the main thread, where the
// service's answer arrives); views follow them through bindings, which apply changes on the main
// thread. `generating_or_registering` is derived from both and never reads false between the
// click and the end of a generate-and-register: `registering` is raised before `generating` is
// lowered, and the registration request only goes out after that.
//
// A running flow keeps the object alive; the controller detaches itself when it goes away, after
// which no sheet is shown and no controller hook is called.
class QRLSSHKeyPairUI : public QObject, public std::enable_shared_from_this<QRLSSHKeyPairUI>
{
    Q_OBJECT
    Q_PROPERTY(bool generating READ generating NOTIFY generating_changed)
    Q_PROPERTY(bool registering READ registering NOTIFY registering_changed)
    Q_PROPERTY(bool generating_or_registering READ generating_or_registering)

public:
    static QString passphrase_prompt();
    static QString incorrect_passphrase_message();
    static QString already_registered_message();
    static QString invalid_public_key_message();
    static QString no_key_message();
    static QString not_signed_in_message();

    // What the flows need from the controller that takes them on. Called on the main thread only.
    struct Controller
    {
        // The window the sheets attach to.
        std::function<QWidget *()> window;
        // Whether the answer that the key is already registered counts as success, without a
        // sheet.
        bool ignore_already_registered = false;
        // After a successful registration (or an already registered key); empty: no call.
        std::function<void()> ssh_key_pair_did_register;
    };

    // Released through deleteLater, so the last holder may be a worker thread.
    static std::shared_ptr<QRLSSHKeyPairUI> create(Controller controller);
    ~QRLSSHKeyPairUI() override;

    bool generating() const { return m_generating; }
    bool registering() const { return m_registering; }
    bool generating_or_registering() const { return m_generating || m_registering; }

    // The controller's actions: each submits its flow to the concurrent queue and returns.
    void submit_find_keys();
    void submit_generate_key_pair(bool register_key);
    void submit_read_and_register_public_key(const QString &passphrase = QString());

    // The flows, run on the calling thread (a worker). They never throw.
    // find_keys also reads the public key file when there is one (its fingerprint).
    void find_keys();
    void generate_key_pair(bool register_key = false);
    void read_and_register_public_key(const QString &passphrase = QString());

    // Sheets, shown on the main thread (posted from any thread).
    void show_error_message(const QString &message);
    void prompt_user_for_password();

    // Ends the use of the controller's hooks (main thread; the controller's tear-down).
    void detach_controller();

    // The sheet message for a failed read of the public key; none for a passphrase that is
    // required (the passphrase sheet is shown instead).
    static std::optional<QString> message_for_read_error(const QRLError &error);
    // The sheet message for a refused registration; none when there is nothing to show.
    static std::optional<QString> message_for_registration_error(const QRLError &error,
                                                                 bool ignore_already_registered);

Q_SIGNALS:
    void generating_changed();
    void registering_changed();

private:
    explicit QRLSSHKeyPairUI(Controller controller);

    void set_generating(bool value);
    void set_registering(bool value);
    // Reads the public key for a registration; none (with `registering` lowered and the sheet
    // posted) when there is nothing to register.
    std::optional<QString> read_public_key_for_registration(const QString &passphrase);
    // Sends the registration request; the answer ends the flow on the main thread.
    void send_registration(const QString &public_key);
    void registration_did_end(const std::optional<QRLError> &error);
    void password_prompt_did_end(QMessageBox *alert, bool confirmed);
    QWidget *controller_window() const;

    Controller m_controller;
    bool m_detached = false;
    std::atomic<bool> m_generating = false;
    std::atomic<bool> m_registering = false;
};
