#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

// What /proc says about processes, for the tests and the test build of the app: the fields of
// /proc/<pid>/stat that they look at, and the process tree built from them.
namespace QRLProcessTable {

struct Stat
{
    qint64 pid = 0;
    char state = '?'; // R, S, D, Z, T, ...
    qint64 parent = 0;
    qint64 group = 0;
    qint64 session = 0;
    // Clock ticks from boot to the start of the process (field 22): with the pid, it tells a
    // process from a later one that got the same pid. -1 when the line ends before it.
    qint64 start_time = -1;
    bool zombie() const { return state == 'Z'; }
};

// /proc/<pid>/stat read and parsed; none when the process is gone or the line is unreadable.
std::optional<Stat> stat(qint64 pid);
// The line as parsed by stat(): "<pid> (<command, may hold spaces and parentheses>) <state>
// <ppid> <pgrp> <session> ... <starttime> ...".
std::optional<Stat> parse_stat(const QByteArray &line);
// Every process /proc lists now.
QList<qint64> pids();
// Every process below `root` (children, theirs, ...), zombies included, parents before
// children.
QList<Stat> descendants(qint64 root);
// Running (not a zombie) and listed.
bool alive(qint64 pid);
// The program name of a process (the last part of its argv[0]), empty when unreadable.
QString program_name(qint64 pid);

} // namespace QRLProcessTable
