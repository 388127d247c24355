#pragma once

#include "QRLApp.h"
#include "QRLAppNotifier.h"
#include "QRLConnectionHold.h"
#include "QRLConstants.h"
#include "QRLInterfaceFactory.h"
#include "QRLObserver.h"

#include <QObject>
#include <QPointer>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>

class QMessageBox;
class QThread;
class QRLAPI;
class QRLBoxCollection;
class QRLJobManager;
class QRLManagedSSHConfig;
class QRLNotifier;
class QRLPublicKeyCollection;
class QRLPusher;
class QRLSSHKeyPair;
class QRLTaskManager;
class QRLUser;
Q_MOC_INCLUDE("QRLAPI.h")
Q_MOC_INCLUDE("QRLBoxCollection.h")
Q_MOC_INCLUDE("QRLPusher.h")
Q_MOC_INCLUDE("QRLUser.h")

// Delays of the fetch chains and the job timer; tests shorten them.
struct QRLAppIntervals
{
    std::chrono::milliseconds retry_request = QRLConstants::RETRY_REQUEST_INTERVAL;
    std::chrono::milliseconds boxes_fetching = QRLConstants::BOXES_FETCHING_INTERVAL;
    std::chrono::milliseconds job_processing = QRLConstants::JOB_PROCESSING_INTERVAL;
    // How long the boxes' tunnels and sync ride out the service not being reachable.
    std::chrono::milliseconds outage_grace = QRLConnectionHold::OUTAGE_GRACE;
};

// The one object that owns the long-lived parts and moves the app between signed out (welcome
// window) and signed in (status menu; user, keys and boxes fetched and kept fresh; push channel
// connected). It reacts to its own key paths: "api.signed_in", "current_user.id", "pusher.ready"
// and "api.oauth.accessToken". Published as qrl_app() from the first step of its construction.
// Main thread only, except the job thread it runs.
class QRLAppController : public QObject, public QRLAppInterface, public QRLObserver
{
    Q_OBJECT
    Q_PROPERTY(QRLAPI *api READ api CONSTANT)
    Q_PROPERTY(QRLBoxCollection *boxes READ boxes CONSTANT)
    Q_PROPERTY(QRLUser *current_user READ current_user CONSTANT)
    Q_PROPERTY(QRLPusher *pusher READ pusher CONSTANT)
    // Derived from "current_user.id", "pusher.connected" and "boxes.last_fetch_error".
    Q_PROPERTY(bool connected READ connected)
    // Follows "connected", riding out a short outage (see QRLConnectionHold).
    Q_PROPERTY(QRLConnectionHold *connection_hold READ connection_hold CONSTANT)

public:
    using Intervals = QRLAppIntervals;
    // The title of the question shown when no keyring answers.
    static QString keychain_error_title();

    // Runs the launch sequence: publishes itself, creates the services, starts the job thread,
    // observes its key paths, signs in from the keychain and opens the welcome window when that
    // finds no session. `terminate` ends the app when the user chooses Quit at the keychain
    // error (default: exit(1)).
    explicit QRLAppController(std::unique_ptr<QRLInterfaceFactory> interface_factory,
                              Intervals intervals = {}, std::function<void()> terminate = {});
    ~QRLAppController() override;

    // QRLAppInterface
    QRLTaskManager *task_manager() const override { return m_task_manager.get(); }
    QRLAPI *api() const override { return m_api.get(); }
    QRLBoxCollection *boxes() const override { return m_boxes.get(); }
    QRLPublicKeyCollection *public_keys() const override { return m_public_keys.get(); }
    QRLUser *current_user() const override { return m_current_user.get(); }
    QRLNotifier *notifier() const override { return m_notifier.get(); }
    QRLJobManager *jobs() const override { return m_jobs.get(); }
    QRLPusher *pusher() const override { return m_pusher.get(); }
    QRLSSHKeyPair *ssh_key_pair() const override { return m_ssh_key_pair.get(); }
    QRLManagedSSHConfig *ssh_config() const override { return m_ssh_config.get(); }
    bool connected() const override;
    QObject *app_object() const override { return const_cast<QRLAppController *>(this); }
    QRLConnectionHold *connection_hold() const override { return m_connection_hold.get(); }
    QRLBoxTunnelsService *make_ssh_tunnels(QRLBox *box) const override;
    QRLBoxFileSyncService *make_file_sync(QRLBox *box) const override;
    void report(const QRLUserEvent &event) override;

    void open_welcome_window() override;
    void close_welcome_window() override;
    void open_preferences_window() override;
    void open_file_sync_preferences(const QString &box_name) override;
    void close_preferences_window() override;
    void sign_out() override;
    void show_status_menu();
    void remove_status_menu();
    // What a second launch shows: the welcome window while signed out, otherwise the menu.
    void bring_to_front();

    // Signs in with the token stored in the keychain, if any, without waiting for the keychain;
    // `then` runs when it has answered without an error (the keychain error otherwise).
    void sign_in_with_keychain(std::function<void()> then = {});
    // Stops every child process (the app is quitting).
    void application_will_terminate();
    // Tear-down: ends the job thread and the four observations.
    void finalize();

    // What is shown now (none when not shown).
    QRLWindowController *welcome_window_controller() const { return m_welcome.get(); }
    QRLPreferencesWindow *preferences_window_controller() const { return m_preferences.get(); }
    QRLStatusMenu *status_menu_controller() const { return m_status_menu.get(); }
    QRLKeyPairPrompt *ssh_key_pair_window_controller() const { return m_key_pair_prompt.get(); }
    bool job_thread_running() const;

private:
    // A notification, once, when a damaged preferences file was set aside at this start.
    void tell_about_set_aside_preferences();
    void did_sign_in(const QVariant &value);
    void did_fetch_current_user(const QVariant &value);
    void connect_to_pusher_if_ready();
    void access_token_did_change(const QVariant &value);
    void fetch_current_user(quint64 chain);
    void fetch_public_keys();
    void fetch_boxes(quint64 chain);
    // A poll of the box list now rather than at the next turn of the chain (the service
    // answers again, the machine woke): one more fetch when one is under way.
    void poll_boxes_now();
    void push_connected_did_change(bool connected);
    void check_whether_public_key_is_registered();
    void show_key_pair_prompt(bool generate);
    enum class KeychainStep { Read, SignOut };
    void show_keychain_error(KeychainStep failed);
    bool keychain_question_open() const;
    void reset();
    void start_job_timer();
    void stop_job_timer();
    bool signed_in() const;
    bool user_known() const;

    std::unique_ptr<QRLInterfaceFactory> m_factory;
    Intervals m_intervals;
    std::function<void()> m_terminate;

    std::unique_ptr<QRLNotifier> m_notifier;
    QRLAppNotifier m_app_notifier;
    std::unique_ptr<QRLTaskManager> m_task_manager;
    std::unique_ptr<QRLAPI> m_api;
    std::unique_ptr<QRLJobManager> m_jobs;
    std::unique_ptr<QRLPusher> m_pusher;
    std::unique_ptr<QRLSSHKeyPair> m_ssh_key_pair;
    std::unique_ptr<QRLBoxCollection> m_boxes;
    std::unique_ptr<QRLPublicKeyCollection> m_public_keys;
    std::shared_ptr<QRLUser> m_current_user;
    // Observes the API, the boxes and the key pair: declared after them, destroyed first.
    std::unique_ptr<QRLManagedSSHConfig> m_ssh_config;
    std::unique_ptr<QRLConnectionHold> m_connection_hold;

    std::unique_ptr<QRLStatusMenu> m_status_menu;
    std::unique_ptr<QRLWindowController> m_welcome;
    std::unique_ptr<QRLPreferencesWindow> m_preferences;
    std::unique_ptr<QRLKeyPairPrompt> m_key_pair_prompt;

    QThread *m_job_thread = nullptr;
    // A new sign-in or user starts a new fetch chain; a pending step of an older chain ends it,
    // so two chains never poll side by side.
    quint64 m_user_chain = 0;
    quint64 m_boxes_chain = 0;
    bool m_boxes_fetching = false;     // a fetch of the box list is under way
    bool m_poll_when_done = false;     // poll_boxes_now() came during it
    bool m_push_was_connected = false; // in this session: a later connect is a reconnect
    bool m_finalized = false;
    bool m_terminating = false; // after Quit at the keychain error nothing else is attempted
    QPointer<QMessageBox> m_keychain_question;
    // A key pair prompt waiting for the welcome window to close (true: generate).
    std::optional<bool> m_key_pair_prompt_after_welcome;
};
