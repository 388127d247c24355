/*
 * Builds the app's long-lived objects and drives a session from sign-in to sign-out. Observers on
 * key paths start each step: signing in fetches the user, a known user id starts the box polling
 * and the public key check, and the push channel connects once it is ready too. Answers arrive
 * later, so callbacks check that the controller is alive and, where it matters, that the session
 * or chain number is still theirs. reset() drops a session's data, and finalize() stops the job
 * thread and the observers before the members go away.
 */
#include "QRLAppController.h"

#include "QRLAPI.h"
#include "QRLBoxCollection.h"
#include "QRLBoxFileSync.h"
#include "QRLBoxSSHTunnels.h"
#include "QRLJobManager.h"
#include "QRLKernel.h"
#include "QRLKeyValueStore.h"
#include "QRLLog.h"
#include "QRLManagedSSHConfig.h"
#include "QRLMixPanel.h"
#include "QRLNotifier.h"
#include "QRLPublicKeyCollection.h"
#include "QRLPusher.h"
#include "QRLSSHKeyPair.h"
#include "QRLSettings.h"
#include "QRLTaskManager.h"
#include "QRLUser.h"
#include "QRLWakeMonitor.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <QTimer>

namespace {

// Key paths as seen from the controller. The constructor observes them and finalize() stops
// observing the same ones, so a path added to one belongs in the other.
const QString SIGNED_IN = QStringLiteral("api.signed_in");
const QString USER_ID = QStringLiteral("current_user.id");
const QString PUSHER_READY = QStringLiteral("pusher.ready");
const QString ACCESS_TOKEN = QStringLiteral("api.oauth.accessToken");
const QString CONNECTED = QStringLiteral("connected");
const QString PUSHER_CONNECTED = QStringLiteral("pusher.connected");

// Runs while the program's statics are initialized and uses the strings above, which therefore
// have to stay defined before it. The list names what connected() reads; a new condition there
// needs its key path here, or observers of "connected" miss its changes.
const bool connected_declared = [] {
    dependent_property(&QRLAppController::staticMetaObject, "connected",
                       {USER_ID, PUSHER_CONNECTED, QStringLiteral("boxes.last_fetch_error")});
    return true;
}();

} // namespace

QRLAppController::QRLAppController(std::unique_ptr<QRLInterfaceFactory> interface_factory,
                                   Intervals intervals, std::function<void()> terminate)
    : m_factory(std::move(interface_factory)), m_intervals(intervals),
      m_terminate(std::move(terminate))
{
    Q_UNUSED(connected_declared);
    if (!m_terminate)
        m_terminate = [] { QCoreApplication::exit(1); };

    // Installed before the objects below are built: models find the API through qrl_app(), as
    // QRLModel::api() does.
    qrl_install_app(this);
    QRLMixPanel::set_token(qrl_settings().mixpanel_token);

    // The notifier comes first because the message about set-aside preferences goes through it.
    m_notifier = std::make_unique<QRLNotifier>();
    tell_about_set_aside_preferences();
    m_task_manager = std::make_unique<QRLTaskManager>();
    m_api = std::make_unique<QRLAPI>();
    m_jobs = std::make_unique<QRLJobManager>();
    // The job thread keeps a plain pointer to m_jobs, so it starts only after the job manager
    // exists.
    start_job_timer();

    m_pusher = std::make_unique<QRLPusher>();
    m_ssh_key_pair = std::make_unique<QRLSSHKeyPair>();
    // Looking for the key files touches the disk: not on the main thread.
    QPointer<QRLSSHKeyPair> key_pair = m_ssh_key_pair.get();
    concurrent_queue([key_pair] {
        if (key_pair)
            key_pair->find_keys();
    });

    m_boxes = std::make_unique<QRLBoxCollection>();
    m_public_keys = std::make_unique<QRLPublicKeyCollection>();
    m_current_user = std::make_shared<QRLUser>();
    // Takes plain pointers to four objects, all of which have to be built by now.
    m_ssh_config = std::make_unique<QRLManagedSSHConfig>(
        m_api.get(), m_boxes.get(), m_ssh_key_pair.get(), m_current_user.get());
    m_connection_hold = std::make_unique<QRLConnectionHold>(m_intervals.outage_grace);

    observe(this, SIGNED_IN,
            [this](const QVariant &value, const QRLChange &) { did_sign_in(value); });
    observe(this, USER_ID,
            [this](const QVariant &value, const QRLChange &) { did_fetch_current_user(value); });
    observe(this, PUSHER_READY,
            [this](const QVariant &, const QRLChange &) { connect_to_pusher_if_ready(); });
    observe(this, ACCESS_TOKEN,
            [this](const QVariant &value, const QRLChange &) { access_token_did_change(value); });
    // This handler uses m_connection_hold, so the hold is created before the observer is set.
    observe(this, CONNECTED, QRLObserveOptions{.initial = true},
            [this](const QVariant &value, const QRLChange &) {
                m_connection_hold->update(user_known(), value.toBool());
            });
    observe(this, PUSHER_CONNECTED, [this](const QVariant &value, const QRLChange &) {
        push_connected_did_change(value.toBool());
    });
    // After sleep or a network change the list may be stale: ask now, not at the next poll.
    if (QRLWakeMonitor *monitor = QRLWakeMonitor::instance())
        connect(monitor, &QRLWakeMonitor::resumed, this, [this] {
            if (!m_finalized)
                poll_boxes_now();
        });

    // The welcome window waits for the keychain's answer (the keyring may first ask the user to
    // unlock it); the app stays responsive meanwhile.
    sign_in_with_keychain([this] {
        // Reached only when the keychain gave no error. With a stored sign-in the SIGNED_IN
        // observer takes over and shows the status menu; without one the user gets the welcome
        // window.
        if (!signed_in())
            open_welcome_window();
    });
}

void QRLAppController::tell_about_set_aside_preferences()
{
    // Moved aside at start (the boot's first write): without a word the user would only see
    // settings gone, or the welcome window when the user name could not be salvaged.
    const QRLKeyValueStore *store = qrl_store();
    // Without a store, or with nothing set aside, the name is empty and the user is told nothing.
    const QString kept = store ? store->set_aside_file() : QString();
    if (kept.isEmpty())
        return;
    m_notifier->notify(QStringLiteral("Quarlo"), tr("Preferences could not be read"),
                       tr("The damaged file was kept as %1. Your user name and the "
                          "settings that could be read from it are kept; check the "
                          "others in Preferences.")
                           .arg(kept));
}

QRLAppController::~QRLAppController()
{
    // Comes first: it waits for the job thread and removes the observers while the objects they
    // use still exist.
    finalize();
    m_status_menu.reset();
    m_welcome.reset();
    m_preferences.reset();
    m_key_pair_prompt.reset();
    if (m_task_manager)
        m_task_manager->kill_all();
    // Clears the global pointer only if it still names this controller, so one installed later
    // stays in place.
    if (qrl_app() == this)
        qrl_install_app(nullptr);
}

QRLBoxTunnelsService *QRLAppController::make_ssh_tunnels(QRLBox *box) const
{
    // Each call makes a new object; the controller keeps no pointer to it.
    return new QRLBoxSSHTunnels(box);
}

QRLBoxFileSyncService *QRLAppController::make_file_sync(QRLBox *box) const
{
    return new QRLBoxFileSync(box);
}

void QRLAppController::report(const QRLUserEvent &event)
{
    m_app_notifier.report(event);
}

bool QRLAppController::connected() const
{
    // All conditions must hold: with a known user and an open push channel, a box list whose last
    // fetch failed still makes this false.
    return user_known() && m_pusher && m_pusher->connected() && m_boxes &&
           !m_boxes->last_fetch_error();
}

bool QRLAppController::signed_in() const
{
    return m_api && m_api->signed_in();
}

bool QRLAppController::user_known() const
{
    // The id is an invalid QVariant before the first answer and after QRLUser::clear(), so a valid
    // one means the profile has been fetched in this session.
    return m_current_user && m_current_user->id().isValid();
}

void QRLAppController::sign_in_with_keychain(std::function<void()> then)
{
    QPointer<QRLAppController> self = this;
    m_api->sign_in_with_keychain([self, then](const std::optional<QRLError> &error) {
        // The answer may come after the controller has been finalized or deleted; then neither the
        // question nor the next step may run.
        if (!self || self->m_finalized)
            return;
        // On an error `then` is not called; the question's Retry starts a new attempt with its own
        // next step.
        if (error)
            self->show_keychain_error(KeychainStep::Read);
        else if (then)
            then();
    });
}

void QRLAppController::did_sign_in(const QVariant &value)
{
    const bool now_signed_in = value.toBool();
    QPointer<QRLAppController> self = this;
    run_on_main([self, now_signed_in] {
        if (!self || self->m_finalized)
            return;
        // Whichever way the sign-in changed, the previous session's data goes first, so that a new
        // user never starts with the old user's boxes or keys.
        self->reset();
        if (now_signed_in) {
            self->show_status_menu();
            // The new number retires any retry still waiting from an earlier sign-in.
            self->fetch_current_user(++self->m_user_chain);
        } else {
            self->remove_status_menu();
            self->close_preferences_window();
            self->open_welcome_window();
        }
    });
}

// Retried every few seconds, without limit, until it succeeds or the user has signed out.
void QRLAppController::fetch_current_user(quint64 chain)
{
    // Example: chain 1 fails and waits to retry, the user signs out and in again, and chain 2
    // starts. When the wait of chain 1 ends, 1 differs from 2 and it stops here, leaving one chain
    // of requests.
    if (!signed_in() || chain != m_user_chain)
        return;
    QPointer<QRLAppController> self = this;
    m_current_user->fetch([self, chain](const std::optional<QRLError> &error,
                                        const std::optional<QRLOAuthResponse> &) {
        // Success needs no work here: the fetched id changes USER_ID, and did_fetch_current_user()
        // continues from there.
        if (!self || !error)
            return;
        qrl_log(QStringLiteral("fetch user failed, retrying"));
        run_on_main_after(self->m_intervals.retry_request, [self, chain] {
            if (self && !self->m_finalized)
                self->fetch_current_user(chain);
        });
    });
}

void QRLAppController::did_fetch_current_user(const QVariant &value)
{
    if (value.isValid()) {
        std::weak_ptr<QRLUser> user = m_current_user;
        QPointer<QRLAPI> api = m_api.get();
        // Taken now and compared when the block runs: the session number tells a later sign-in
        // from this one even if a user id is valid again.
        const quint64 session = m_api->session();
        // Not for a user who has signed out in the meantime.
        run_on_main([user, api, session] {
            const auto current = user.lock();
            if (current && api && api->session() == session && current->id().isValid()) {
                QRLMixPanel::set_current_user(current.get());
                QRLMixPanel::track(QRLAnalyticsEvent::SignedIn);
            }
        });
        fetch_public_keys();
        fetch_boxes(++m_boxes_chain);
    }
    // Also runs when the id has become invalid, which is how signing out closes the push channel.
    connect_to_pusher_if_ready();
}

void QRLAppController::connect_to_pusher_if_ready()
{
    QPointer<QRLAppController> self = this;
    run_on_main([self] {
        if (!self || self->m_finalized)
            return;
        // The conditions are read when the block runs, not when it was requested, so several
        // requests in a row all act on the current state. If one condition fails, the channel is
        // closed.
        if (self->signed_in() && self->m_pusher->ready() && self->user_known())
            self->m_pusher->connect();
        else
            self->m_pusher->disconnect();
    });
}

void QRLAppController::fetch_public_keys()
{
    if (!signed_in() || !user_known())
        return;
    QPointer<QRLAppController> self = this;
    m_public_keys->fetch(
        [self](const std::optional<QRLError> &error, const std::optional<QRLOAuthResponse> &) {
            // A failed fetch is not repeated here. Without the list a registered key would look
            // unregistered, so no prompt is shown.
            if (self && !error)
                self->check_whether_public_key_is_registered();
        });
}

namespace {

// What the key files say: whether there is a private key, and the public key's fingerprint
// (empty when there is none or it cannot be read).
struct KeyFiles
{
    bool has_private_key = false;
    QString fingerprint;
};

KeyFiles look_at_key_files(QRLSSHKeyPair &key_pair)
{
    KeyFiles found;
    try {
        key_pair.find_keys();
        // Set before the public key is read: if reading throws, the result is a private key with
        // an empty fingerprint, which leads to the register prompt and not to generating a new
        // pair.
        found.has_private_key = !key_pair.private_key_path().isNull();
        if (found.has_private_key && !key_pair.public_key_path().isNull()) {
            key_pair.read_public_key();
            found.fingerprint = key_pair.public_key_md5_fingerprint();
        }
    } catch (const QRLError &error) {
        // An unreadable key is not registered as far as we can tell: the register flow asks
        // for what it needs (a passphrase) and says what is wrong.
        qrl_log(QStringLiteral("public key check: ") + error.message);
    } catch (const std::exception &error) {
        qrl_log(QStringLiteral("public key check: ") + QString::fromLocal8Bit(error.what()));
    }
    return found;
}

} // namespace

// The key files are read on the concurrent queue (they may be large, slow or busy with another
// flow); the result is compared with the registered keys on the main thread.
void QRLAppController::check_whether_public_key_is_registered()
{
    QPointer<QRLAppController> self = this;
    QPointer<QRLSSHKeyPair> key_pair = m_ssh_key_pair.get();
    // Reading the files may outlast the session; comparing this number afterwards keeps an old
    // result from being checked against another user's keys.
    const quint64 session = m_api->session();
    concurrent_queue([self, key_pair, session] {
        if (!key_pair)
            return;
        const KeyFiles found = look_at_key_files(*key_pair);
        run_on_main([self, session, found] {
            if (!self || self->m_finalized || self->m_api->session() != session)
                return;
            if (!found.has_private_key) {
                self->show_key_pair_prompt(true);
                return;
            }
            // An empty fingerprint means that none could be read, so it never counts as
            // registered.
            if (!found.fingerprint.isEmpty() &&
                self->m_public_keys->contains_fingerprint(found.fingerprint))
                return;
            self->show_key_pair_prompt(false);
        });
    });
}

void QRLAppController::show_key_pair_prompt(bool generate)
{
    QPointer<QRLAppController> self = this;
    const quint64 session = m_api->session();
    run_on_main([self, generate, session] {
        // A prompt for a session that has ended in the meantime is not shown.
        if (!self || self->m_finalized || self->m_api->session() != session)
            return;
        // Not over the welcome window's tour: once it has closed.
        if (self->m_welcome) {
            // Holds which prompt is due, true for generate and false for register;
            // close_welcome_window() shows it. A later request replaces an earlier one.
            self->m_key_pair_prompt_after_welcome = generate;
            return;
        }
        self->m_key_pair_prompt = self->m_factory->make_ssh_key_pair_window_controller();
        if (!self->m_key_pair_prompt)
            return;
        if (generate)
            self->m_key_pair_prompt->show_generate_keypair_window();
        else
            self->m_key_pair_prompt->show_register_keypair_window();
    });
}

// Polled again a while after each fetch ends, whatever its outcome, while the user stays signed
// in.
void QRLAppController::fetch_boxes(quint64 chain)
{
    // Each turn passes its chain number on to the next. Once poll_boxes_now() or a new user raises
    // m_boxes_chain, a turn with an older number ends here, so that two polling loops do not run
    // side by side.
    if (!signed_in() || !user_known() || chain != m_boxes_chain)
        return;
    QPointer<QRLAppController> self = this;
    m_boxes_fetching = true;
    m_boxes->fetch([self, chain](const std::optional<QRLError> &error,
                                 const std::optional<QRLOAuthResponse> &) {
        if (!self)
            return;
        self->m_boxes_fetching = false;
        // The service answers again: a push channel that gave up is opened once more.
        if (!error && self->m_pusher->state() == QLatin1String("failed"))
            self->connect_to_pusher_if_ready();
        // Reads the request left by poll_boxes_now() and clears it in one step: the next turn then
        // follows without delay, and the one after it waits the normal interval again.
        const auto delay = std::exchange(self->m_poll_when_done, false)
                               ? std::chrono::milliseconds(0)
                               : self->m_intervals.boxes_fetching;
        run_on_main_after(delay, [self, chain] {
            if (self && !self->m_finalized)
                self->fetch_boxes(chain);
        });
    });
}

void QRLAppController::poll_boxes_now()
{
    if (!signed_in() || !user_known())
        return;
    // No second fetch while one is under way. Its answer may predate the change that prompted this
    // call, so another fetch is requested for right after it.
    if (m_boxes_fetching) {
        m_poll_when_done = true;
        return;
    }
    // A new chain: the pending turn of the old one ends it.
    fetch_boxes(++m_boxes_chain);
}

void QRLAppController::push_connected_did_change(bool connected)
{
    // Losing the channel leaves m_push_was_connected as it is. The first connection of a session
    // only sets the flag, since polling has already begun with the known user; later ones find it
    // set and poll. reset() clears it for the next session.
    if (!connected)
        return;
    // A reconnect: box changes announced while the channel was down were missed.
    if (std::exchange(m_push_was_connected, true))
        poll_boxes_now();
}

void QRLAppController::access_token_did_change(const QVariant &value)
{
    // Only a null token counts, not an empty one. The signed_in() check leaves out the case where
    // the API is already signed out.
    if (value.toString().isNull() && signed_in())
        sign_out();
}

void QRLAppController::sign_out()
{
    try {
        m_api->sign_out();
    } catch (const QRLAPI::KeychainError &) {
        QPointer<QRLAppController> self = this;
        run_on_main([self] {
            if (self)
                self->show_keychain_error(KeychainStep::SignOut);
        });
        // Returns without reset(): the stored sign-in could not be removed, so the session's data
        // stays until Retry succeeds.
        return;
    }
    // did_sign_in() calls reset() as well when the signed-in state changes, so its steps have to
    // bear being run twice.
    reset();
}

void QRLAppController::reset()
{
    // The chain counters are left out on purpose of any reset here: they only grow, so a number
    // held by an old callback cannot become current again.
    m_key_pair_prompt_after_welcome.reset();
    m_boxes_fetching = false;
    m_poll_when_done = false;
    m_push_was_connected = false;
    m_jobs->cancel_all();
    m_boxes->clear();
    m_public_keys->clear();
    m_current_user->clear();
    m_task_manager->kill_all();
}

// A question that was answered may not be deleted yet.
bool QRLAppController::keychain_question_open() const
{
    return m_keychain_question && m_keychain_question->isVisible();
}

QString QRLAppController::keychain_error_title()
{
    return tr("Keyring Not Available");
}

// The app keeps running while the question is open: Retry does again what failed (reading the
// stored sign-in, or removing it at sign-out), Quit ends the app.
void QRLAppController::show_keychain_error(KeychainStep failed)
{
    // One question at a time. The open one keeps the step it was opened for.
    if (keychain_question_open()) {
        m_keychain_question->raise();
        return;
    }
    auto *box = new QMessageBox(
        QMessageBox::Critical, keychain_error_title(),
        tr("No keyring answered. Quarlo keeps your sign-in in the desktop's keyring "
           "(GNOME Keyring, KWallet or another Secret Service)."));
    box->setInformativeText(tr("Start or unlock your keyring, then choose Retry."));
    QPushButton *retry = box->addButton(tr("Retry"), QMessageBox::AcceptRole);
    box->addButton(tr("Quit"), QMessageBox::RejectRole);
    box->setDefaultButton(retry);
    box->setAttribute(Qt::WA_DeleteOnClose);
    m_keychain_question = box;
    QPointer<QRLAppController> self = this;
    connect(box, &QMessageBox::buttonClicked, this, [self, retry, failed](QAbstractButton *button) {
        if (!self)
            return;
        if (button != retry) {
            // Set before the call, so the flag is already up for whatever m_terminate runs.
            self->m_terminating = true;
            self->m_terminate();
            return;
        }
        // After the box has closed, so that a new failure can ask again.
        run_on_main([self, failed] {
            if (!self || self->m_finalized)
                return;
            // Retry repeats the step that failed: reading again at sign-out would bring back the
            // sign-in the user wants removed.
            if (failed == KeychainStep::SignOut) {
                self->sign_out();
                return;
            }
            self->sign_in_with_keychain([self] {
                if (self && !self->signed_in())
                    self->open_welcome_window();
            });
        });
    });
    // open() returns at once, unlike exec(). The box therefore lives on the heap, has no parent
    // and deletes itself on closing.
    box->open();
}

void QRLAppController::open_welcome_window()
{
    m_welcome = m_factory->make_welcome_window_controller();
    if (m_welcome)
        m_welcome->show_window();
}

void QRLAppController::close_welcome_window()
{
    if (!m_welcome)
        return;
    m_welcome->close();
    // Has to precede the prompt: show_key_pair_prompt() puts the prompt off for as long as
    // m_welcome is set.
    m_welcome.reset();
    // Tests whether a prompt is waiting, not which one: a stored false is still a value and opens
    // the register window. The exchange empties the member, so the prompt appears once.
    if (const std::optional<bool> generate = std::exchange(m_key_pair_prompt_after_welcome, {}))
        show_key_pair_prompt(*generate);
}

void QRLAppController::show_status_menu()
{
    m_status_menu = m_factory->make_status_menu_controller();
    if (m_status_menu)
        m_status_menu->setup_menu();
}

void QRLAppController::remove_status_menu()
{
    if (!m_status_menu)
        return;
    m_status_menu->teardown_menu();
    m_status_menu.reset();
}

void QRLAppController::bring_to_front()
{
    // The order is the priority: an open keychain question holds up sign-in or sign-out, so it
    // comes before the welcome window, and that before the status menu.
    if (keychain_question_open()) {
        m_keychain_question->raise();
        m_keychain_question->activateWindow();
    } else if (m_welcome)
        m_welcome->show_window();
    else if (m_status_menu)
        m_status_menu->bring_to_front();
}

void QRLAppController::open_preferences_window()
{
    // Made on first use and then kept: close_preferences_window() closes the window but leaves the
    // controller for the next opening.
    if (!m_preferences)
        m_preferences = m_factory->make_preferences_window_controller();
    if (m_preferences)
        m_preferences->show_window();
}

void QRLAppController::open_file_sync_preferences(const QString &box_name)
{
    if (!m_preferences)
        m_preferences = m_factory->make_preferences_window_controller();
    if (m_preferences)
        m_preferences->show_file_sync_of(box_name);
}

void QRLAppController::close_preferences_window()
{
    if (m_preferences)
        m_preferences->close();
}

void QRLAppController::application_will_terminate()
{
    if (m_task_manager)
        m_task_manager->kill_all();
}

void QRLAppController::finalize()
{
    if (m_finalized)
        return;
    // Set before anything is stopped, so that callbacks still queued find it and return. It also
    // makes a second call, such as the destructor's, do nothing.
    m_finalized = true;
    stop_job_timer();
    stop_observing(this, SIGNED_IN);
    stop_observing(this, USER_ID);
    stop_observing(this, PUSHER_READY);
    stop_observing(this, ACCESS_TOKEN);
    stop_observing(this, CONNECTED);
    stop_observing(this, PUSHER_CONNECTED);
}

// The job thread: its own event loop with a repeating timer that processes the jobs.
void QRLAppController::start_job_timer()
{
    m_job_thread = new QThread(this);
    m_job_thread->setObjectName(QStringLiteral("quarlo-jobs"));
    // Has no parent, because moveToThread() refuses an object that has one; the finished
    // connection below deletes it instead.
    auto *timer = new QTimer;
    timer->setInterval(m_intervals.job_processing);
    timer->moveToThread(m_job_thread);
    QRLJobManager *jobs = m_jobs.get();
    // The timer is the context object, so the jobs are processed on the job thread and not on the
    // main one.
    QObject::connect(timer, &QTimer::timeout, timer, [jobs] { jobs->process_jobs(); });
    // A QTimer can only be started from the thread it lives in, hence the start through the
    // thread's own signal.
    QObject::connect(m_job_thread, &QThread::started, timer, qOverload<>(&QTimer::start));
    QObject::connect(m_job_thread, &QThread::finished, timer, &QObject::deleteLater);
    m_job_thread->start();
}

void QRLAppController::stop_job_timer()
{
    if (!m_job_thread)
        return;
    m_job_thread->quit();
    // Blocks until a process_jobs() call in progress has returned; after that nothing uses the
    // plain pointer to m_jobs. A job that waited for the calling thread would never let this
    // finish.
    m_job_thread->wait();
    // Only after the wait: destroying a QThread that still runs aborts the program. The null
    // pointer makes a repeated stop harmless and job_thread_running() false.
    delete m_job_thread;
    m_job_thread = nullptr;
}

bool QRLAppController::job_thread_running() const
{
    return m_job_thread && m_job_thread->isRunning();
}
