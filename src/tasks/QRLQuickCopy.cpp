#include "QRLQuickCopy.h"

#include "QRLConflictCopies.h"
#include "QRLFileSyncBackups.h"
#include "QRLFileSyncCommand.h"
#include "QRLLog.h"
#include "QRLSyncIgnores.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The helper the box runs. Its answers, one line per request line: "put ok <stamp>",
// "get ok <mode> <size>" and the content's hex on the next line, "gone gone" (no such file
// there either), or "<kind> changed|present|unusual <why>". No single quote in it: it travels
// in single quotes.
const char *const HELPER = R"PERL(
use strict;
use warnings;
use Fcntl qw(O_WRONLY O_CREAT O_EXCL S_ISREG S_ISDIR);
# Without fine file times the box cannot tell an edit from the last sync: nothing is done.
eval { require Time::HiRes; 1 } or do { print qq{unusual hires\n}; exit 0 };
$| = 1;
binmode STDIN;
binmode STDOUT;
my $home = $ENV{HOME};
chdir qq{$home/workspace} or do { print qq{unusual workspace\n}; exit 0 };
my $limit = 262144;
my %touched; # folders this session wrote in, as it left them
my $kept; # where the versions replaced are kept, named by the request

sub st { my @s = Time::HiRes::lstat($_[0]); return @s ? \@s : undef; }
sub stamp { my $s = shift; return join(q{:}, $s->[0], $s->[1], $s->[7], $s->[10], $s->[2]); }

# The newest archive: when the last run ended, in the clock of the box.
sub last_run {
    my $t;
    opendir(my $d, qq{$home/.unison}) or return undef;
    for my $n (readdir $d) {
        next unless $n =~ /^ar/;
        my $s = st(qq{$home/.unison/$n}) or next;
        $t = $s->[9] if !defined $t || $s->[9] > $t;
    }
    closedir $d;
    return $t;
}

# A path inside the workspace whose folders are folders, never links.
sub folder_of {
    my $p = shift;
    return undef if $p eq q{} || $p =~ m{^/} || $p =~ m{(^|/)\.\.?(/|$)} || $p =~ m{//} ||
        $p =~ m{/$} || $p =~ /[\x00-\x1f\x7f]/;
    my @parts = split m{/}, $p;
    pop @parts;
    my $dir = q{.};
    for my $part (@parts) {
        $dir = $dir eq q{.} ? $part : qq{$dir/$part};
        my $s = st($dir) or return undef;
        return undef unless S_ISDIR($s->[2]);
    }
    return $dir;
}

sub backup {
    my $p = shift;
    return 0 unless defined $kept;
    my $b = qq{$home/.unison/$kept};
    for my $part (split m{/}, $p) {
        mkdir $b;
        $b .= qq{/$part};
    }
    unlink $b;
    return link($p, $b);
}

sub put {
    my ($p, $mode, $data, $expect) = @_;
    my $dir = folder_of($p);
    return q{unusual path} unless defined $dir;
    my $ref = last_run();
    return q{unusual archive} unless defined $ref;
    my $before = st($p);
    if ($before) {
        return q{unusual type} unless S_ISREG($before->[2]);
        return q{changed} unless $before->[10] < $ref || stamp($before) eq $expect;
    } else {
        my $d = st($dir);
        return q{changed} unless $d && ($d->[10] < $ref || ($touched{$dir} // q{}) eq stamp($d));
    }
    (my $name = $p) =~ s{.*/}{};
    my $tmp = ($dir eq q{.} ? q{} : qq{$dir/}) . qq{.unison.$name.} . sprintf(q{%x%x}, $$, int(rand(1 << 30))) . q{.unison.tmp};
    sysopen(my $fh, $tmp, O_WRONLY | O_CREAT | O_EXCL, 0600) or return q{unusual temporary};
    binmode $fh;
    my $ok = (print {$fh} $data) && close($fh) && chmod($mode & 0777, $tmp);
    # The target once more, just before it is replaced.
    my $now = st($p);
    if (!$ok || ($before ? !$now || stamp($now) ne stamp($before) : $now)) {
        unlink $tmp;
        return $ok ? q{changed} : q{unusual write};
    }
    if ($before) {
        backup($p) or do { unlink $tmp; return q{unusual backup}; };
        rename($tmp, $p) or do { unlink $tmp; return q{unusual rename}; };
    } else {
        my $linked = link($tmp, $p);
        unlink $tmp;
        return q{changed} unless $linked;
    }
    my $after = st($p) or return q{unusual gone};
    my $d = st($dir);
    $touched{$dir} = stamp($d) if $d;
    return q{ok } . stamp($after);
}

sub get {
    my $p = shift;
    return q{unusual path} unless defined folder_of($p);
    my $s = st($p) or return q{gone};
    return q{unusual type} unless S_ISREG($s->[2]) && $s->[7] > 0 && $s->[7] <= $limit;
    open(my $fh, q{<}, $p) or return q{unusual read};
    binmode $fh;
    local $/;
    my $data = <$fh>;
    close $fh;
    my $again = st($p);
    return q{changed} unless $again && stamp($again) eq stamp($s) && length($data) == $s->[7];
    return sprintf(qq{ok %o %d\n%s}, $s->[2] & 0777, length($data), unpack(q{H*}, $data));
}

while (my $line = <STDIN>) {
    chomp $line;
    my @f = split / /, $line;
    last if !@f || $f[0] eq q{end};
    my $p = pack(q{H*}, $f[1] // q{});
    my $answer;
    if ($f[0] eq q{backup} && @f == 2 && $f[1] =~ /^quarlo-backup-[0-9]{8}T[0-9]{9}Z$/) {
        $kept = $f[1];
        next;
    } elsif ($f[0] eq q{put} && @f == 5) {
        my $hex = <STDIN> // q{};
        chomp $hex;
        my $data = pack(q{H*}, $hex);
        $answer = length($data) == $f[3] && $f[3] <= $limit ? put($p, oct($f[2]), $data, $f[4]) : q{unusual size};
    } elsif ($f[0] eq q{get} && @f == 2) {
        $answer = get($p);
    } elsif ($f[0] eq q{gone} && @f == 2) {
        $answer = defined folder_of($p) && !st($p) ? q{gone} : q{present};
    } else {
        print qq{unusual request\n};
        last;
    }
    print qq{$f[0] $answer\n};
}
)PERL";

// Folder of a relative path, "" at the top.
QString folder_of(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash);
}

QString hex(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

// A name the helper and both watchers read the same way: UTF-8 that round-trips, no control
// characters, no empty, "." or ".." component, not unison's temporary names.
bool plain_path(const QString &path)
{
    if (path.isEmpty() || QFile::decodeName(QFile::encodeName(path)) != path)
        return false;
    for (const QChar c : path) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    for (const QStringView part : QStringView(path).split(QLatin1Char('/'))) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..") ||
            (part.startsWith(QLatin1String(".unison.")) &&
             part.endsWith(QLatin1String(".unison.tmp"))))
            return false;
    }
    return true;
}

// unison's ignore rules as the sync reads them (QRLSyncIgnores::Matcher), on the path and each
// folder above it. Another kind of rule than "Name" and "Regex", and nothing can be told.
struct IgnoreMatcher
{
    QRLSyncIgnores::Matcher matcher;
    bool readable = true;

    explicit IgnoreMatcher(const QStringList &rules) : matcher(rules)
    {
        for (const QString &rule : rules)
            readable = readable && (rule.startsWith(QLatin1String("Name ")) ||
                                    rule.startsWith(QLatin1String("Regex ")));
    }
    bool ignores(const QString &path) const
    {
        QString prefix;
        for (const QString &part : path.split(QLatin1Char('/'))) {
            prefix = prefix.isEmpty() ? part : prefix + QLatin1Char('/') + part;
            if (matcher.matches(part, prefix))
                return true;
        }
        return false;
    }
};

// Whether every folder on the way to `path` below root is a folder, not a link to one: a
// link is synced as a link, never followed.
bool real_folders(const QString &root, const QString &path)
{
    QString dir = root;
    const QStringList parts = path.split(QLatin1Char('/'));
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        dir += QLatin1Char('/') + parts.at(i);
        const auto stamp = QRLQuickCopyLedger::stamp_of(dir);
        if (!stamp || !S_ISDIR(stamp->mode))
            return false;
    }
    return true;
}

} // namespace

std::optional<QRLQuickCopy::Plan> QRLQuickCopy::decide(const Inputs &inputs, QString *why)
{
    const auto no = [why](const QString &reason) -> std::optional<Plan> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    if (!inputs.seen.clean)
        return no(QStringLiteral("not clean since the last run"));
    const IgnoreMatcher ignored(
        QStringList{QRLFileSyncCommand::ignore_list(), QRLConflictCopies::IGNORE_RULE} +
        inputs.ignore_rules);
    if (!ignored.readable)
        return no(QStringLiteral("ignore rules"));
    const auto synced = [&](QStringList paths) {
        paths.removeIf([&](const QString &path) { return ignored.ignores(path); });
        return paths;
    };
    const QStringList here = synced(inputs.seen.here);
    const QStringList box = synced(inputs.seen.box);
    if (!here.isEmpty() && !box.isEmpty())
        return no(QStringLiteral("both sides changed"));
    if (here.isEmpty() && box.isEmpty())
        return no(QStringLiteral("nothing to copy"));
    Plan plan{here.isEmpty() ? Direction::ToHere : Direction::ToBox, here.isEmpty() ? box : here};
    if (plan.paths.size() > MAX_FILES)
        return no(QStringLiteral("%1 files").arg(plan.paths.size()));
    qint64 bytes = 0;
    bool any_file = false;
    for (const QString &path : std::as_const(plan.paths)) {
        if (!plain_path(path) || QFileInfo(path).fileName() == QLatin1String(".gitignore"))
            return no(QStringLiteral("name: ") + path);
        if (!real_folders(inputs.local_root, path))
            return no(QStringLiteral("not below plain folders: ") + path);
        const auto stamp =
            QRLQuickCopyLedger::stamp_of(inputs.local_root + QLatin1Char('/') + path);
        if (stamp && !S_ISREG(stamp->mode))
            return no(QStringLiteral("not a plain file: ") + path);
        if (plan.direction == Direction::ToBox) {
            if (stamp && (stamp->size == 0 || (bytes += stamp->size) > MAX_BYTES))
                return no(QStringLiteral("size: ") + path);
            any_file = any_file || stamp.has_value();
        } else {
            // The file here (or, for a new one, its folder) as the last run left it.
            const QString dir = folder_of(path);
            const auto folder =
                stamp ? stamp
                      : QRLQuickCopyLedger::stamp_of(inputs.local_root + QLatin1Char('/') + dir);
            if (!folder || (!stamp && !S_ISDIR(folder->mode)) ||
                folder->ctime_ns >= inputs.seen.last_run_ns)
                return no(QStringLiteral("changed here: ") + path);
            any_file = true;
        }
    }
    if (!any_file)
        return no(QStringLiteral("only deletions"));
    return plan;
}

QRLQuickCopy::QRLQuickCopy(const QRLBoxSSH::Liveness &liveness,
                           std::shared_ptr<QRLQuickCopyLedger> ledger)
    : m_liveness(liveness), m_ledger(std::move(ledger))
{}

QRLQuickCopy::~QRLQuickCopy()
{
    QRLQuickCopy::kill();
}

QString QRLQuickCopy::remote_command()
{
    return QStringLiteral("exec perl -e '") + QString::fromLatin1(HELPER) + QLatin1Char('\'');
}

void QRLQuickCopy::copy(const Plan &plan, const QString &local_root, const QVariant &host,
                        const QVariant &port, const QStringList &ssh_options)
{
    m_plan = plan;
    m_local_root = local_root;
    m_host = QRLBoxSSH::sanitize(host);
    m_port = QString::number(port.toLongLong());
    m_ssh_options = ssh_options;
    m_output.clear();
    m_overflowed = false;
    m_ops.clear();
    m_sent.clear();
    m_touched_here.clear();
    m_last_run_ns = m_ledger->snapshot().last_run_ns;
    m_kept = QRLFileSyncBackups::stamp(QDateTime::currentDateTimeUtc());
    m_result = Result{plan, {}, true, {}};
    const QString text = request();
    start();
    if (QRLChildProcess *child = child_process())
        child->input(text);
}

QString QRLQuickCopy::request()
{
    QString text;
    for (const QString &path : std::as_const(m_plan.paths)) {
        const QString name = hex(QFile::encodeName(path));
        if (m_plan.direction == Direction::ToHere) {
            m_ops << std::pair{QStringLiteral("get"), path};
            text += QStringLiteral("get ") + name + QLatin1Char('\n');
            continue;
        }
        const QString absolute = m_local_root + QLatin1Char('/') + path;
        const auto before = QRLQuickCopyLedger::stamp_of(absolute);
        if (!before) {
            // Gone again (an editor's temporary file), or deleted: only when the box has no
            // such file either is there nothing to do.
            m_ops << std::pair{QStringLiteral("gone"), path};
            text += QStringLiteral("gone ") + name + QLatin1Char('\n');
            continue;
        }
        QFile file(absolute);
        const QByteArray content =
            file.open(QIODevice::ReadOnly) ? file.read(MAX_BYTES + 1) : QByteArray();
        if (!S_ISREG(before->mode) || content.size() != before->size || content.isEmpty() ||
            QRLQuickCopyLedger::stamp_of(absolute) != before) {
            m_result.complete = false;
            m_result.note += QStringLiteral(" changing: ") + path;
            continue;
        }
        // The box's watcher reports the write at about the moment the answer comes.
        m_ledger->add_own(QRLQuickCopyLedger::Side::Box, path);
        m_ops << std::pair{QStringLiteral("put"), path};
        m_sent.insert(path, QCryptographicHash::hash(content, QCryptographicHash::Sha256));
        text += QStringLiteral("put %1 %2 %3 -\n")
                    .arg(name, QString::number(before->mode & 0777, 8),
                         QString::number(content.size())) +
                hex(content) + QLatin1Char('\n');
    }
    // The box keeps the versions replaced where a run keeps what it overwrites.
    const QString kept = QStringLiteral("backup ") + m_kept + QLatin1Char('\n');
    return kept + text + QStringLiteral("end\n");
}

std::unique_ptr<QRLChildProcess> QRLQuickCopy::initialize_child_process()
{
    QStringList arguments{QStringLiteral("-T"),
                          QStringLiteral("-o"),
                          QStringLiteral("StrictHostKeyChecking=accept-new"),
                          QStringLiteral("-o"),
                          QStringLiteral("PreferredAuthentications=publickey"),
                          QStringLiteral("-o"),
                          QStringLiteral("BatchMode=yes")};
    arguments << QRLBoxSSH::liveness_options(m_liveness) << QRLBoxSSH::identity_options()
              << m_ssh_options << QStringLiteral("-p") << m_port << QRLBoxSSH::login(m_host)
              << QStringLiteral("--") << remote_command();
    return std::make_unique<QRLChildProcess>(QRLBoxSSH::executable(QStringLiteral("quarlo-ssh")),
                                             arguments);
}

void QRLQuickCopy::child_process_did_write_to_stdout(const QString &text)
{
    // The answers hold at most the files' hex and a line each: more is no answer of the helper.
    if (m_overflowed)
        return;
    if (m_output.size() + text.size() > 2 * MAX_BYTES + 64 * 1024) {
        m_overflowed = true;
        m_output.clear();
        m_result.note += QStringLiteral(" too much output");
        if (QRLChildProcess *child = child_process())
            child->kill();
        return;
    }
    m_output += text;
}

void QRLQuickCopy::child_process_did_terminate(int status)
{
    QRLTask::child_process_did_terminate(status);
    read_answers(status);
    Q_EMIT finished(m_result);
}

void QRLQuickCopy::read_answers(int status)
{
    const QStringList lines = m_output.split(QLatin1Char('\n'));
    qsizetype line = 0;
    for (const auto &[kind, path] : std::as_const(m_ops)) {
        const QStringList answer =
            line < lines.size() ? lines.at(line++).split(QLatin1Char(' ')) : QStringList();
        const bool ok = answer.size() >= 2 && answer.at(0) == kind;
        if (ok && kind == QLatin1String("put") && answer.at(1) == QLatin1String("ok")) {
            m_result.copied << path;
            m_ledger->add_copied(path, m_sent.value(path));
            continue;
        }
        if (ok && kind == QLatin1String("gone") && answer.at(1) == QLatin1String("gone"))
            continue;
        if (ok && kind == QLatin1String("get") && answer.at(1) == QLatin1String("gone") &&
            !QRLQuickCopyLedger::stamp_of(m_local_root + QLatin1Char('/') + path))
            continue; // a temporary file of the box's
        QString why = answer.mid(1).join(QLatin1Char(' '));
        if (ok && kind == QLatin1String("get") && answer.size() == 4 &&
            answer.at(1) == QLatin1String("ok") && line < lines.size()) {
            const QByteArray content = QByteArray::fromHex(lines.at(line++).toLatin1());
            bool mode_ok = false;
            const uint mode = answer.at(2).toUInt(&mode_ok, 8);
            if (mode_ok && content.size() == answer.at(3).toLongLong() &&
                replace_here(path, content, mode, why)) {
                m_result.copied << path;
                continue;
            }
        }
        m_result.complete = false;
        m_result.note += QStringLiteral(" %1 %2: %3").arg(kind, path, why);
        // Not written there: that side's next event about it is news.
        m_ledger->forget_own(m_plan.direction == Direction::ToBox ? QRLQuickCopyLedger::Side::Box
                                                                  : QRLQuickCopyLedger::Side::Here,
                             path);
    }
    // The box has no perl (the shell's "not found"): it has no quick copies.
    m_result.helper_missing = status == QRLChildProcess::LAUNCH_FAILED_STATUS && lines.size() <= 1;
    if (status != 0 || m_ops.isEmpty()) {
        m_result.complete = false;
        m_result.note +=
            QStringLiteral(" helper ended (%1) %2").arg(status).arg(lines.value(0).left(100));
    }
}

bool QRLQuickCopy::replace_here(const QString &path, const QByteArray &content, uint mode,
                                QString &why)
{
    using Side = QRLQuickCopyLedger::Side;
    const QString target = m_local_root + QLatin1Char('/') + path;
    const QString dir = folder_of(path);
    const QString dir_path = dir.isEmpty() ? m_local_root : m_local_root + QLatin1Char('/') + dir;
    auto before = QRLQuickCopyLedger::stamp_of(target);
    const auto folder = QRLQuickCopyLedger::stamp_of(dir_path);
    // Unchanged since the last run (or since this copy wrote in its folder).
    const auto as_left = [&](const std::optional<QRLQuickCopyLedger::Stamp> &stamp) {
        return stamp && (stamp->ctime_ns < m_last_run_ns || m_touched_here.value(dir) == *stamp);
    };
    if (!real_folders(m_local_root, path) ||
        (before ? !S_ISREG(before->mode) || before->ctime_ns >= m_last_run_ns
                : !folder || !S_ISDIR(folder->mode) || !as_left(folder))) {
        why = QStringLiteral("changed here");
        return false;
    }
    const QString temporary =
        (dir.isEmpty() ? QString() : dir + QLatin1Char('/')) + QStringLiteral(".unison.") +
        QFileInfo(path).fileName() +
        QStringLiteral(".%1.unison.tmp").arg(QRandomGenerator::global()->generate(), 0, 16);
    const QByteArray temporary_name =
        QFile::encodeName(m_local_root + QLatin1Char('/') + temporary);
    m_ledger->add_own(Side::Here, temporary);
    const int fd =
        ::open(temporary_name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = QStringLiteral("temporary file: ") + QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    qint64 written = 0;
    while (written < content.size()) {
        const ssize_t n =
            ::write(fd, content.constData() + written, size_t(content.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += n;
    }
    const bool complete = written == content.size() && ::fchmod(fd, mode & 0777) == 0;
    if (::close(fd) != 0 || !complete) {
        ::unlink(temporary_name.constData());
        why = QStringLiteral("write failed");
        return false;
    }
    // The version replaced is kept where a run keeps what it overwrites here.
    if (before) {
        if (!keep_here(path)) {
            ::unlink(temporary_name.constData());
            why = QStringLiteral("could not keep the version here");
            return false;
        }
        // The second name changed only the file's change time.
        const auto linked = QRLQuickCopyLedger::stamp_of(target);
        if (linked && linked->inode == before->inode && linked->size == before->size &&
            linked->mtime_ns == before->mtime_ns && linked->mode == before->mode)
            before = linked;
    }
    // The target once more, just before it is replaced.
    m_ledger->add_own(Side::Here, path);
    const QByteArray target_name = QFile::encodeName(target);
    bool replaced = false;
    if (QRLQuickCopyLedger::stamp_of(target) == before) {
        if (before) {
            replaced = ::rename(temporary_name.constData(), target_name.constData()) == 0;
        } else {
            replaced = ::link(temporary_name.constData(), target_name.constData()) == 0;
        }
    }
    if (!replaced || !before)
        ::unlink(temporary_name.constData());
    const auto after = QRLQuickCopyLedger::stamp_of(target);
    if (!replaced || !after) {
        why = QStringLiteral("changed here");
        return false;
    }
    m_ledger->add_own(Side::Here, path, after);
    m_ledger->add_copied(path, QCryptographicHash::hash(content, QCryptographicHash::Sha256));
    if (const auto left = QRLQuickCopyLedger::stamp_of(dir_path))
        m_touched_here.insert(dir, *left);
    return true;
}

bool QRLQuickCopy::keep_here(const QString &path) const
{
    const QString kept = QRLFileSyncBackups::local_root(QFileInfo(m_local_root).fileName()) +
                         QLatin1Char('/') + m_kept + QLatin1Char('/') + path;
    const QString target = m_local_root + QLatin1Char('/') + path;
    QFile::remove(kept);
    if (!QDir().mkpath(QFileInfo(kept).path()))
        return false;
    // A second name for the same file where it can be (the same file system), else a copy.
    return ::link(QFile::encodeName(target).constData(), QFile::encodeName(kept).constData()) ==
               0 ||
           QFile::copy(target, kept);
}

QStringList QRLQuickCopy::settle_own_conflicts(const QString &local_root, const QStringList &copies,
                                               const QHash<QString, QByteArray> &copied,
                                               bool *sent_back)
{
    const auto hash_of = [](const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly)
                   ? QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256)
                   : QByteArray();
    };
    QStringList left;
    for (const QString &copy : copies) {
        const QString original = QRLConflictCopies::original_of(copy);
        const auto carried = copied.constFind(QDir(local_root).relativeFilePath(original));
        if (original.isEmpty() || carried == copied.cend()) {
            left << copy;
            continue;
        }
        // The box kept what the copy sent: this computer's newer save is the copy; or this
        // computer's losing side is what the copy brought: the box's newer one is in place.
        std::optional<QRLConflictCopies::Choice> choice;
        if (hash_of(original) == *carried)
            choice = QRLConflictCopies::Choice::KeepLocal;
        else if (hash_of(copy) == *carried)
            choice = QRLConflictCopies::Choice::KeepBox;
        if (!choice || !QRLConflictCopies::apply(copy, *choice)) {
            left << copy;
            continue;
        }
        qrl_log(QStringLiteral("filesync: a newer save than the quick copy's kept: ") + original);
        if (sent_back && *choice == QRLConflictCopies::Choice::KeepLocal)
            *sent_back = true;
    }
    return left;
}
