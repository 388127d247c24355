/*
 * Runs one first copy as a chain of processes driven by Qt signals. start() launches a look at the
 * box, looked() decides and has the paths chosen on a pool thread, copy_to_box() or
 * copy_to_local() sets up the two ends, and stream() joins them by a pipe. streamed() judges the
 * outcome once both have ended. m_result gathers the facts on the way and finish() hands them out;
 * m_finished makes late callbacks return at once. Neither it nor the counters are reset, so an
 * object serves for one run.
 */
#include "QRLBulkCopyRun.h"

#include "QRLLog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMetaEnum>
#include <QPointer>
#include <QThreadPool>

#include <algorithm>
#include <functional>

namespace {

// Hidden and system entries count, so a folder with just a dot file or a dangling link is not
// taken for empty.
const QDir::Filters ALL_ENTRIES =
    QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;

bool is_empty(const QString &dir)
{
    return QDir(dir).isEmpty(ALL_ENTRIES);
}

// How a process ended: its exit code, or -1 when it could not start or crashed.
int status_of(const QProcess &process)
{
    // A process that could not start still reports a normal exit with code 0, so without the
    // FailedToStart test a missing tar would pass for a success. Other errors do not matter here,
    // as the process may still have ended normally.
    return process.exitStatus() == QProcess::NormalExit &&
                   process.error() != QProcess::FailedToStart
               ? process.exitCode()
               : -1;
}

// The last line a process wrote to its error stream, for the log.
QString last_error_line(QProcess &process)
{
    // split() gives one empty item for an empty text, so last() is valid even when nothing was
    // written.
    const QStringList lines =
        QString::fromLocal8Bit(process.readAllStandardError()).trimmed().split(QLatin1Char('\n'));
    return lines.last().left(300);
}

// Calls `ended` once the process has ended or could not start.
void on_end(QProcess *process, QObject *context, std::function<void()> ended)
{
    QObject::connect(process, &QProcess::finished, context, ended);
    QObject::connect(process, &QProcess::errorOccurred, context,
                     [ended](QProcess::ProcessError error) {
                         // Other errors are not passed on: a crash is also followed by finished(),
                         // and reporting both would make stream() count one process twice.
                         if (error == QProcess::FailedToStart)
                             ended();
                     });
}

} // namespace

QString QRLBulkCopyRun::Result::text(int done) const
{
    // The box's state is printed as 1 or 0, or as "unknown" when the look did not succeed or was
    // not made.
    if (direction == QRLBulkCopy::Direction::None)
        return QStringLiteral("no first copy: first sync %1, box empty %2 %3")
            .arg(first_sync ? QStringLiteral("yes") : QStringLiteral("no"),
                 box_empty ? QString::number(*box_empty) : QStringLiteral("unknown"), detail);
    // The count shows `done` only for a finished copy; a refused or failed one reports 0, however
    // much had been unpacked into staging.
    return QStringLiteral("first copy %1: %2 of %3 entries, %4 (%5)")
        .arg(direction == QRLBulkCopy::Direction::ToBox ? QStringLiteral("to the box")
                                                        : QStringLiteral("from the box"))
        .arg(outcome == Outcome::Copied ? done : 0)
        .arg(planned)
        .arg(QLatin1String(QMetaEnum::fromType<Outcome>().valueToKey(int(outcome))), detail);
}

QRLBulkCopyRun::QRLBulkCopyRun(const Params &params, QObject *parent)
    : QObject(parent), m_params(params)
{}

QRLBulkCopyRun::~QRLBulkCopyRun()
{
    // The processes end before their staging folder goes.
    m_finished = true;
    for (QProcess *process : {m_look.get(), m_sender.get(), m_receiver.get()}) {
        if (!process)
            continue;
        // Disconnected before the kill, so that the end of the process does not call back into an
        // object being destroyed.
        process->disconnect(this);
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            // kill() does not wait for the end. The wait is limited to a second for each process,
            // so that destruction cannot hang.
            process->waitForFinished(1000);
        }
    }
    m_staging.reset();
}

// Returns the process not yet started: the caller connects its signals or pipes first, and owns
// it.
std::unique_ptr<QProcess> QRLBulkCopyRun::session(const QString &command) const
{
    auto process = std::make_unique<QProcess>();
    process->setProgram(QRLBoxSSH::executable(QStringLiteral("quarlo-ssh")));
    process->setArguments(
        QRLBoxSSH::command_arguments(m_params.host, m_params.port, m_params.ssh_options, command));
    return process;
}

void QRLBulkCopyRun::start()
{
    m_result.first_sync = m_params.first_sync;
    // No process is started here, so box_empty stays unset and the outcome stays NotNeeded.
    if (!m_params.first_sync || !QRLBoxSSH::is_usable_host(m_params.host)) {
        finish(m_result);
        return;
    }
    // Only an empty folder here needs the box's whole listing; otherwise whether it holds
    // anything is enough.
    const bool local_empty = is_empty(m_params.local_root);
    m_look = session(QRLBulkCopy::look_command(local_empty));
    // The look takes no input; the null device gives ssh an immediate end of file.
    m_look->setStandardInputFile(QProcess::nullDevice());
    on_end(m_look.get(), this, [this] { looked(); });
    m_look->start();
}

void QRLBulkCopyRun::looked()
{
    if (m_finished || !m_look)
        return;
    const int status = status_of(*m_look);
    const QByteArray output = m_look->readAllStandardOutput();
    // A missing workspace exits with 0, so any other status means that the session or find failed.
    // box_empty is left unset rather than guessed.
    if (status != 0) {
        m_result.detail = QStringLiteral("(the box was not reached: %1, %2)")
                              .arg(status)
                              .arg(last_error_line(*m_look));
        finish(m_result);
        return;
    }
    // Tested again, since the folder may have changed while the box was being asked.
    const bool local_empty = is_empty(m_params.local_root);
    m_result.box_empty = output.isEmpty(); // either look prints only what is there
    if (!local_empty)
        m_result.detail = QString::fromUtf8(output.left(200)).trimmed(); // what the box holds
    m_result.direction =
        QRLBulkCopy::decide({m_params.first_sync, local_empty, m_result.box_empty});
    if (m_result.direction == QRLBulkCopy::Direction::None) {
        finish(m_result);
        return;
    }
    // What to copy, from the box's listing or a walk of the folder here: off the main thread,
    // as both grow with the tree.
    const QPointer<QRLBulkCopyRun> self(this);
    const bool to_box = m_result.direction == QRLBulkCopy::Direction::ToBox;
    const QString root = m_params.local_root;
    const QStringList rules = m_params.ignore_rules;
    // The task works on copies and touches no member, as the run may be destroyed during the walk.
    // The guarded pointer is only carried along here and tested back on the main thread.
    QThreadPool::globalInstance()->start([self, to_box, root, rules, output] {
        const QRLIgnoreMatcher ignores(rules);
        const QStringList paths =
            to_box ? QRLBulkCopy::selected_here(root, ignores)
                   : QRLBulkCopy::selected(QRLBulkCopy::parse_listing(output), ignores);
        // Posted to the application object, because `self` may be gone by now and could not serve
        // as the receiver.
        QMetaObject::invokeMethod(
            qApp,
            [self, to_box, paths] {
                if (!self || self->m_finished)
                    return;
                if (to_box)
                    self->copy_to_box(paths);
                else
                    self->copy_to_local(paths);
            },
            Qt::QueuedConnection);
    });
}

void QRLBulkCopyRun::copy_to_box(const QStringList &paths)
{
    m_result.planned = int(paths.size());
    // A path without a slash is a top-level entry: "a", "a/b" and "c" make 3 planned entries but 2
    // top-level ones. streamed() reports the latter as items.
    m_top_level = int(std::count_if(paths.begin(), paths.end(), [](const QString &path) {
        return !path.contains(QLatin1Char('/'));
    }));
    auto sender = std::make_unique<QProcess>();
    sender->setProgram(QStringLiteral("tar"));
    sender->setArguments(QRLBulkCopy::pack_arguments(m_params.local_root));
    stream(std::move(sender), session(QRLBulkCopy::unpack_command()),
           QRLBulkCopy::path_list(paths));
}

void QRLBulkCopyRun::copy_to_local(const QStringList &paths)
{
    m_result.planned = int(paths.size());
    // Beside the folder (the same file system, so that its entries move in by a rename), and
    // outside it (its watcher does not see the unpacking).
    const QFileInfo root(m_params.local_root);
    // For "/home/u/work" this gives "/home/u/.work.first-copy-" plus six characters that
    // QTemporaryDir fills in.
    m_staging =
        std::make_unique<QTemporaryDir>(root.absolutePath() + QStringLiteral("/.") +
                                        root.fileName() + QStringLiteral(".first-copy-XXXXXX"));
    if (!m_staging->isValid()) {
        m_result.outcome = Outcome::Failed;
        m_result.detail = QStringLiteral("no staging folder: ") + m_staging->errorString();
        finish(m_result);
        return;
    }
    auto receiver = std::make_unique<QProcess>();
    receiver->setProgram(QStringLiteral("tar"));
    receiver->setArguments(QRLBulkCopy::unpack_arguments(m_staging->path()));
    // The list goes to the sender, here the box's tar, which opens the paths relative to its
    // workspace.
    stream(session(QRLBulkCopy::pack_command()), std::move(receiver),
           QRLBulkCopy::path_list(paths));
}

void QRLBulkCopyRun::stream(std::unique_ptr<QProcess> sender, std::unique_ptr<QProcess> receiver,
                            const QByteArray &list)
{
    m_sender = std::move(sender);
    m_receiver = std::move(receiver);
    // Has to be set before either process starts. The sender's output then goes straight to the
    // receiver and cannot be read here.
    m_sender->setStandardOutputProcess(m_receiver.get());
    // The receiving tar prints a line for each entry, so the line breaks are counted. A read may
    // end in the middle of a line, which is counted once its break arrives.
    connect(m_receiver.get(), &QProcess::readyReadStandardOutput, this, [this] {
        m_done += int(m_receiver->readAllStandardOutput().count('\n'));
        // Capped, so that extra lines in the output cannot push the progress past the planned
        // number.
        Q_EMIT progress(std::min(m_done, m_result.planned), m_result.planned);
    });
    for (QProcess *process : {m_sender.get(), m_receiver.get()})
        on_end(process, this, [this] {
            // The two may end in either order, and one that cannot start counts as ended, so a
            // failed start still leads to streamed().
            if (++m_ended == 2)
                streamed();
        });
    Q_EMIT progress(0, m_result.planned);
    m_receiver->start();
    m_sender->start();
    m_sender->write(list);
    // Closes the input once the buffered list has been written. Without this end of file the
    // packing tar would go on waiting for names.
    m_sender->closeWriteChannel();
}

void QRLBulkCopyRun::streamed()
{
    if (m_finished)
        return;
    const int sent = status_of(*m_sender);
    const int received = status_of(*m_receiver);
    const QString errors =
        last_error_line(*m_sender) + QStringLiteral(" / ") + last_error_line(*m_receiver);
    // The error text is inserted last, so a "%1" inside it is not taken for a place to fill.
    m_result.detail =
        QStringLiteral("sender %1, receiver %2: %3").arg(sent).arg(received).arg(errors);
    if (m_result.direction == QRLBulkCopy::Direction::ToBox) {
        // The receiver's status decides, as the box's script reports through it: 0 is copied, 91
        // is refused, and the rest, including -1 for a crash or a failed start, is failed. The
        // sender's status goes only into the detail.
        m_result.outcome = received == 0                      ? Outcome::Copied
                           : received == QRLBulkCopy::REFUSED ? Outcome::Refused
                                                              : Outcome::Failed;
        m_result.items = m_result.outcome == Outcome::Copied ? m_top_level : 0;
        finish(m_result);
        return;
    }
    // The stream is whole when tar here unpacked it to its end (the box's tar may have missed
    // a file that went meanwhile: the next run sees to it).
    if (received != 0) {
        m_result.outcome = Outcome::Failed;
    } else if (!is_empty(m_params.local_root)) {
        // Something may have been put into the folder during the transfer. What appears after this
        // test is still kept, since move_in() does not replace an existing name.
        m_result.outcome = Outcome::Refused;
    } else {
        m_result.moved_here = QRLBulkCopy::move_in(m_staging->path(), m_params.local_root);
        // Counts what was really moved, so a name that was refused is not reported as copied.
        m_result.items = int(m_result.moved_here.size());
        m_result.outcome = Outcome::Copied;
    }
    m_staging.reset(); // what is left in it goes
    finish(m_result);
}

// Takes the result by value: a listener may destroy this object, and m_result with it, while the
// signal is still being delivered.
void QRLBulkCopyRun::finish(Result result)
{
    if (m_finished)
        return;
    // Set before the signal, so that a call made from within a listener cannot report a second
    // end.
    m_finished = true;
    Q_EMIT finished(result);
}
