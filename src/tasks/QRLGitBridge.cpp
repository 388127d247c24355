/*
 * Carries git commits between the repositories below a local folder and those in the box's
 * workspace. request() starts a pass on a pool thread, or marks one more to follow the pass under
 * way. A pass lists both sides, has QRLGitBridgePlan choose the steps, runs them with git and ssh,
 * and hands its outcome back to the application's thread, where finish() stores it and signals.
 * Fetch and push write only remote-tracking names, so neither side's own branches move. The worker
 * gets copies and touches no member; a generation number drops outcomes that reset() overtook.
 */
#include "QRLGitBridge.h"

#include "QRLBoxSSH.h"
#include "QRLLog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThreadPool>

using QRLGitBridgePlan::Action;
using QRLGitBridgePlan::Repository;
using QRLGitBridgePlan::Side;

namespace {

// What one finished command left behind. With ok false, error holds text fit for the summary; out
// may still hold partial output.
struct Result
{
    bool ok = false;
    QByteArray out;
    QString error; // the first line of what the command said on failure
};

// The free functions here have no tr() of their own; this one uses the class's name as context, so
// their texts sit with its translations.
QString tr(const char *text)
{
    return QCoreApplication::translate("QRLGitBridge", text);
}

// Text in single quotes for a POSIX shell.
QString quoted(const QString &text)
{
    QString q = text;
    // A single quote cannot be escaped inside single quotes, so the text is closed, an escaped
    // quote added and the text reopened: it's becomes 'it'\''s'.
    q.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + q + QLatin1Char('\'');
}

// Blocks until the command ends or the timeout passes, so it belongs on the worker thread. The
// null input gives a command that asks something end of file instead of a wait.
Result run(const QString &program, const QStringList &arguments,
           const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, arguments);
    Result result;
    if (!process.waitForStarted()) {
        result.error = tr("%1 could not be started").arg(program);
        return result;
    }
    const int timeout = int(std::chrono::milliseconds(QRLGitBridge::COMMAND_TIMEOUT).count());
    if (!process.waitForFinished(timeout)) {
        // The second wait reaps the killed process before the QProcess is destroyed.
        process.kill();
        process.waitForFinished();
        result.error = tr("%1 did not answer").arg(program);
        return result;
    }
    result.out = process.readAllStandardOutput();
    result.ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!result.ok) {
        // Only the first line is kept, as the error becomes part of a one-line entry in the
        // summary.
        const QString said = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
        result.error = said.isEmpty() ? tr("%1 failed").arg(program) : said.section('\n', 0, 0);
    }
    return result;
}

QProcessEnvironment git_environment(const QRLGitBridge::Box &box)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Git starts ssh itself for fetch and push, so the box's options reach it through the
    // environment. The variant is named because git would otherwise have to work out from the
    // program whether it takes OpenSSH's options, such as -p for the port.
    environment.insert(QStringLiteral("GIT_SSH_COMMAND"), QRLGitBridge::git_ssh_command(box));
    environment.insert(QStringLiteral("GIT_SSH_VARIANT"), QStringLiteral("ssh"));
    // No prompt for credentials on a terminal, and untranslated messages whatever the user's
    // language.
    environment.insert(QStringLiteral("GIT_TERMINAL_PROMPT"), QStringLiteral("0"));
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    return environment;
}

Result git(const QRLGitBridge::Box &box, const QString &path, const QStringList &arguments)
{
    return run(QStringLiteral("git"), QStringList{QStringLiteral("-C"), path} + arguments,
               git_environment(box));
}

// A shell command run in the box, in the login's home.
Result in_box(const QRLGitBridge::Box &box, const QString &script)
{
    // BatchMode makes ssh fail rather than ask for a password, and -T asks for no terminal, which
    // could alter the output that box_sides() parses.
    QStringList arguments{QStringLiteral("-T"), QStringLiteral("-o"),
                          QStringLiteral("BatchMode=yes")};
    arguments << box.ssh_options << QStringLiteral("-p") << box.port << box.login
              << QStringLiteral("--") << script;
    return run(QRLBoxSSH::executable(QStringLiteral("quarlo-ssh")), arguments);
}

// Relative to the login's home: "." gives workspace, "lib" gives workspace/lib.
QString workspace_path(const QString &path)
{
    return path == QLatin1String(".") ? QStringLiteral("workspace")
                                      : QStringLiteral("workspace/") + path;
}

// The repositories below the local folder: itself and folders up to MAX_DEPTH below it, neither
// following links nor looking into skipped folders.
QStringList local_repositories(const QRLGitBridge::Box &box)
{
    constexpr int MAX_FOLDERS = 5000;
    QStringList found;
    // Taken from the front and added at the back, the folders are visited level by level, so the
    // cap on visits cuts off the deepest ones first.
    QList<QPair<QString, int>> queue{{QStringLiteral("."), 0}};
    int visited = 0;
    const QDir root(box.local_root);
    while (!queue.isEmpty() && visited++ < MAX_FOLDERS) {
        const auto [relative, depth] = queue.takeFirst();
        const QString folder = root.filePath(relative);
        // A .git file counts as well as a .git folder. The search goes on below a repository, so
        // nested ones are found too.
        if (QFileInfo::exists(folder + QStringLiteral("/.git")))
            found << relative;
        if (depth >= QRLGitBridge::MAX_DEPTH)
            continue;
        const QStringList children = QDir(folder).entryList(
            QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks);
        for (const QString &child : children) {
            if (child == QLatin1String(".git") || box.skipped.contains(child))
                continue;
            queue.append(
                {relative == QLatin1String(".") ? child : relative + '/' + child, depth + 1});
        }
    }
    return found;
}

Side local_side(const QRLGitBridge::Box &box, const QString &path)
{
    Side side;
    const QString folder = QDir(box.local_root).filePath(path);
    side.exists = QFileInfo::exists(folder + QStringLiteral("/.git"));
    if (!side.exists)
        return side;
    // One line per branch, object name then full ref name, in the form box_sides() rebuilds for
    // the box.
    const Result refs =
        git(box, folder,
            {QStringLiteral("for-each-ref"), QStringLiteral("--format=%(objectname) %(refname)"),
             QStringLiteral("refs/heads")});
    side.refs = refs.out;
    const Result head =
        git(box, folder,
            {QStringLiteral("symbolic-ref"), QStringLiteral("-q"), QStringLiteral("HEAD")});
    // Empty when HEAD is detached: symbolic-ref -q then prints nothing.
    side.head = QString::fromUtf8(head.out).trimmed();
    return side;
}

// The repositories of the box's workspace with their state, in one command: "repo <path>",
// "head <ref>" and "ref <object> <ref>" lines.
bool box_sides(const QRLGitBridge::Box &box, QHash<QString, Side> &sides, QString &error)
{
    QStringList pruned;
    for (const QString &name : box.skipped)
        pruned << QStringLiteral("-name ") + quoted(name);
    // A missing workspace or git ends the script with success and no lines, which reads as no
    // repositories rather than an error. The depth is one more than MAX_DEPTH because .git lies
    // one level below its repository. Stripping turns ./a/b/.git into a/b and ./.git into ".", the
    // same keys local_repositories() uses. With nothing to skip, -false fills the parentheses,
    // which find does not accept empty.
    const QString script =
        QStringLiteral(
            "cd workspace 2>/dev/null || exit 0; command -v git >/dev/null || exit 0; "
            "find . -maxdepth %1 -name .git -prune -print -o -type d \\( %2 \\) -prune "
            "2>/dev/null | while IFS= read -r g; do d=${g%/.git}; d=${d#./}; "
            "printf 'repo %s\\n' \"$d\"; "
            "printf 'head %s\\n' \"$(git -C \"$d\" symbolic-ref -q HEAD 2>/dev/null)\"; "
            "git -C \"$d\" for-each-ref --format='ref %(objectname) %(refname)' refs/heads "
            "2>/dev/null; done")
            .arg(QRLGitBridge::MAX_DEPTH + 1)
            .arg(pruned.isEmpty() ? QStringLiteral("-false") : pruned.join(QStringLiteral(" -o ")));
    const Result result = in_box(box, script);
    if (!result.ok) {
        error = result.error;
        return false;
    }
    // The head and ref lines belong to the last repo line before them, so the order of output
    // matters.
    QString current;
    for (const QByteArray &line : result.out.split('\n')) {
        if (line.startsWith("repo ")) {
            current = QString::fromUtf8(line.mid(5));
            sides[current].exists = true;
        } else if (line.startsWith("head ") && !current.isEmpty()) {
            sides[current].head = QString::fromUtf8(line.mid(5)).trimmed();
        } else if (line.startsWith("ref ") && !current.isEmpty()) {
            // Dropping the four characters of "ref " and adding the newline back gives the same
            // text as local_side() stores.
            sides[current].refs += line.mid(4) + '\n';
        }
    }
    return true;
}

// Gives the repository at `folder` the branches of the other side that it lacks (from the
// remote-tracking names under `tracking`), makes HEAD the other side's branch and its index
// from HEAD. Only for a repository this pass has just made: nothing of it can be lost.
QString adopt_script(const QString &tracking, const QString &head)
{
    // A detached or unknown HEAD leaves the one git init made.
    const QString branch = head.startsWith(QLatin1String("refs/heads/")) ? head : QString();
    // strip=3 drops refs, remotes and the side's name: refs/remotes/box/feature/x becomes
    // feature/x. A branch that exists already keeps its commit.
    QString script =
        QStringLiteral("git for-each-ref --format='%(refname:strip=3)' %1 | while IFS= read -r b; "
                       "do git show-ref -q --verify \"refs/heads/$b\" || git update-ref "
                       "\"refs/heads/$b\" \"%1/$b\"; done; ")
            .arg(tracking);
    if (!branch.isEmpty())
        script += QStringLiteral("git show-ref -q --verify %1 && git symbolic-ref HEAD %1; ")
                      .arg(quoted(branch));
    // The plain reset fills the index from HEAD and leaves the files in the folder alone. It is
    // skipped while HEAD has no commit, and the closing true keeps a failed test from failing the
    // script.
    script += QStringLiteral("git rev-parse -q --verify HEAD >/dev/null && git reset -q; true");
    return script;
}

QString branches_text(const Side &side)
{
    // Each branch is one line ended by a newline, so counting newlines counts branches.
    const qsizetype count = side.refs.count('\n');
    return count == 1 ? tr("1 branch") : tr("%1 branches").arg(count);
}

QString shown(const QString &path)
{
    return path == QLatin1String(".") ? tr("The folder's repository") : path;
}

} // namespace

QRLGitBridge::QRLGitBridge(QObject *parent) : QObject(parent) {}

QRLGitBridge::~QRLGitBridge() = default;

QString QRLGitBridge::url_of(const Box &box, const QString &path)
{
    // In an ssh URL, /~/ starts at the login's home. The three values are filled in by one call,
    // so a percent sign in one is not taken for a place marker.
    return QStringLiteral("ssh://%1:%2/~/%3").arg(box.login, box.port, workspace_path(path));
}

QString QRLGitBridge::git_ssh_command(const Box &box)
{
    // Git passes this text to a shell, so the program and each option are quoted; in_box() hands
    // over separate arguments and needs no quoting.
    QStringList words{quoted(QRLBoxSSH::executable(QStringLiteral("quarlo-ssh"))),
                      QStringLiteral("-o"), QStringLiteral("BatchMode=yes")};
    for (const QString &option : box.ssh_options)
        words << quoted(option);
    return words.join(QLatin1Char(' '));
}

void QRLGitBridge::request(const Box &box)
{
    // Stored even while a pass runs, so the pass that follows uses the latest box; several
    // requests meanwhile make just one more pass.
    m_box = box;
    if (m_running) {
        m_again = true;
        return;
    }
    start();
}

void QRLGitBridge::reset()
{
    // A pass under way is not stopped; its outcome no longer matches the generation and is dropped
    // when it arrives.
    ++m_generation;
    m_seen.clear();
    if (!m_summary.isEmpty()) {
        m_summary.clear();
        Q_EMIT summary_changed();
    }
}

void QRLGitBridge::start()
{
    m_running = true;
    m_again = false;
    const Box box = m_box;
    const QHash<QString, QRLGitBridgePlan::Seen> seen = m_seen;
    const int generation = m_generation;
    QPointer<QRLGitBridge> self(this);
    QThreadPool::globalInstance()->start([self, box, seen, generation] {
        const Outcome outcome = pass(box, seen);
        // Posted to qApp because this object may be gone by then; the pointer is checked there.
        QMetaObject::invokeMethod(
            qApp,
            [self, outcome, generation] {
                if (!self)
                    return;
                // An outdated pass still has to go through finish(), which clears m_running and
                // starts a waiting request, but it hands back the present values.
                if (generation == self->m_generation)
                    self->finish(outcome);
                else
                    self->finish({self->m_seen, self->m_summary});
            },
            Qt::QueuedConnection);
    });
}

void QRLGitBridge::finish(const Outcome &outcome)
{
    // Cleared before the signals, so a request() from a connected slot starts a pass instead of
    // waiting for one that has ended.
    m_running = false;
    m_seen = outcome.seen;
    ++m_passes;
    if (outcome.summary != m_summary) {
        m_summary = outcome.summary;
        Q_EMIT summary_changed();
    }
    Q_EMIT pass_ended();
    if (m_again)
        start();
}

QRLGitBridge::Outcome QRLGitBridge::pass(const Box &box,
                                         QHash<QString, QRLGitBridgePlan::Seen> seen)
{
    // Starts from the earlier record, so repositories that fail or are not reached keep what was
    // last carried.
    Outcome outcome{seen, {}};
    QHash<QString, Side> box_found;
    QString error;
    if (!box_sides(box, box_found, error)) {
        qrl_log(QStringLiteral("git bridge: cannot look into the box: ") + error);
        outcome.summary = tr("Git: could not look into the box's repositories: %1").arg(error);
        return outcome;
    }
    QStringList paths = local_repositories(box);
    for (auto it = box_found.cbegin(); it != box_found.cend(); ++it)
        if (!paths.contains(it.key()))
            paths << it.key();
    // The hash has no fixed order; sorting keeps the summary's lines in place, so finish() does
    // not signal a change when only their order differs.
    paths.sort();

    // Both sides are read before any step runs, and these same refs are recorded at the end, so a
    // branch that moves during the pass still differs from the record next time.
    QList<Repository> repositories;
    for (const QString &path : std::as_const(paths))
        repositories.append({path, local_side(box, path), box_found.value(path)});
    const QList<QRLGitBridgePlan::Step> steps = QRLGitBridgePlan::plan(repositories, seen);

    QStringList lines;
    for (const Repository &repository : std::as_const(repositories)) {
        const QString path = repository.path;
        const QString folder = QDir(box.local_root).filePath(path);
        const QString url = url_of(box, path);
        QString failed;
        QString done;
        auto step = [&](Action action) {
            return std::any_of(steps.cbegin(), steps.cend(), [&](const QRLGitBridgePlan::Step &s) {
                return s.path == path && s.action == action;
            });
        };
        // Keeps the first error only, as later ones tend to follow from it. Each repository has
        // its own, so one failure does not stop the others.
        auto check = [&](const Result &result) {
            if (!result.ok && failed.isEmpty())
                failed = result.error;
            return result.ok;
        };
        // The leading plus lets rewritten branches replace their tracking names, and --prune
        // removes the names of branches deleted on the other side.
        const QStringList fetch{QStringLiteral("fetch"),
                                QStringLiteral("-q"),
                                QStringLiteral("--prune"),
                                QStringLiteral("--no-tags"),
                                url,
                                QStringLiteral("+refs/heads/*:refs/remotes/box/*")};
        const QStringList push{QStringLiteral("push"), QStringLiteral("-q"),
                               QStringLiteral("--prune"), url,
                               QStringLiteral("+refs/heads/*:refs/remotes/local/*")};

        if (step(Action::CreateHere)) {
            QDir().mkpath(folder);
            // The order matters: fetch needs the repository, and the script makes its branches
            // from the tracking names fetch wrote.
            if (check(git(box, folder, {QStringLiteral("init"), QStringLiteral("-q")})) &&
                check(git(box, folder, fetch)) &&
                check(run(
                    QStringLiteral("sh"),
                    {QStringLiteral("-c"),
                     QStringLiteral("cd ") + quoted(folder) + QStringLiteral(" && ") +
                         adopt_script(QStringLiteral("refs/remotes/box"), repository.box.head)})))
                done = tr("%1: this computer had no repository; it now has the box's history "
                          "(%2).")
                           .arg(shown(path), branches_text(repository.box));
        }
        if (step(Action::CreateInBox)) {
            const QString there = quoted(workspace_path(path));
            if (check(in_box(box, QStringLiteral("mkdir -p %1 && git -C %1 init -q").arg(there))) &&
                check(git(box, folder, push)) &&
                check(in_box(box, QStringLiteral("cd %1 && ").arg(there) +
                                      adopt_script(QStringLiteral("refs/remotes/local"),
                                                   repository.here.head))))
                done = tr("%1: the box had no repository; it now has this computer's history "
                          "(%2).")
                           .arg(shown(path), branches_text(repository.here));
        }
        if (step(Action::Fetch))
            check(git(box, folder, fetch));
        if (step(Action::Push))
            check(git(box, folder, push));

        // The remote for the developer's own git commands, unless one of that name exists.
        if (QFileInfo::exists(folder + QStringLiteral("/.git"))) {
            // Not passed to check(): git config fails when the key is unset, which is the normal
            // case the first time.
            const Result remote = git(box, folder,
                                      {QStringLiteral("config"), QStringLiteral("--get"),
                                       QStringLiteral("remote.%1.url").arg(REMOTE)});
            const QString by_alias =
                box.alias.isEmpty() ? url : box.alias + QLatin1Char(':') + workspace_path(path);
            if (remote.out.trimmed().isEmpty())
                check(git(box, folder,
                          {QStringLiteral("remote"), QStringLiteral("add"), REMOTE, by_alias}));
        }

        if (!failed.isEmpty()) {
            qrl_log(QStringLiteral("git bridge: %1: %2").arg(path, failed));
            lines << tr("%1: could not bring commits across: %2").arg(shown(path), failed);
            continue;
        }
        // The local side is looked up again since CreateHere may have just made it; the box's
        // listing is older than the steps, so a CreateInBox that got this far counts as existing.
        const bool both = QFileInfo::exists(folder + QStringLiteral("/.git")) &&
                          (repository.box.exists || step(Action::CreateInBox));
        if (!both)
            continue;
        // Carried: the next pass moves only what changes from here.
        outcome.seen[path] = {repository.here.refs, repository.box.refs};
        lines << (done.isEmpty() ? tr("%1: a repository on each side.").arg(shown(path)) : done);
    }
    if (!lines.isEmpty())
        outcome.summary =
            lines.join(QLatin1Char('\n')) + QLatin1Char('\n') +
            tr("Each side keeps its own repository. The box's commits are box/<branch> here "
               "(git log box/main), this computer's are local/<branch> in the box.");
    return outcome;
}
