/*
 * Checks the choice of a terminal and the form of its arguments, then the quoting of a command
 * line shown to the user. The choice tests pass launch_for a preference, an environment and a
 * lookup function. It tries the preference, then $TERMINAL, then x-terminal-emulator, then other
 * common names, and passes over a name the lookup cannot resolve. The quoting test starts a real
 * sh and compares the words it parsed with those that went in.
 */
#include "QRLTerminal.h"
#include "QRLTestMain.h"

// Which terminal runs a command, and how each one is given it. Programs are looked up in a set
// of names standing for what is on PATH.

namespace {

const QStringList COMMAND{"ssh", "-p", "2222", "quarlo@box"};

} // namespace

class TestTerminal : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void the_first_terminal_found_runs_the_command_data()
    {
        QTest::addColumn<QStringList>("installed");
        QTest::addColumn<QString>("preference");
        QTest::addColumn<QString>("variable"); // $TERMINAL
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        const QStringList all{"x-terminal-emulator", "gnome-terminal", "xterm", "kitty"};
        // The usual form is -e followed by the command's words as separate arguments: -e ssh -p
        // 2222 quarlo@box.
        const QStringList dash_e = QStringList{"-e"} + COMMAND;
        // kitty takes the command's words directly, with no option before them.
        QTest::addRow("preference first") << all << "kitty"
                                          << "xterm"
                                          << "/bin/kitty" << COMMAND;
        QTest::addRow("then $TERMINAL") << all << ""
                                        << "xterm"
                                        << "/bin/xterm" << dash_e;
        QTest::addRow("then x-terminal-emulator") << all << ""
                                                  << ""
                                                  << "/bin/x-terminal-emulator" << dash_e;
        // xterm comes first in the installed list and gnome-terminal still wins, so the order is
        // the launcher's own and not that of the list.
        QTest::addRow("then a common one") << QStringList{"xterm", "gnome-terminal"} << ""
                                           << ""
                                           << "/bin/gnome-terminal" << QStringList{"--"} + COMMAND;
        QTest::addRow("preference not installed") << QStringList{"xterm"} << "tilix"
                                                  << ""
                                                  << "/bin/xterm" << dash_e;
        QTest::addRow("xfce4-terminal takes -x")
            << QStringList{"xfce4-terminal"} << ""
            << ""
            << "/bin/xfce4-terminal" << QStringList{"-x"} + COMMAND;
        // Here -e is followed by a single argument, so the four words are joined into one string.
        QTest::addRow("tilix takes one line")
            << QStringList{"tilix"} << ""
            << ""
            << "/bin/tilix" << QStringList{"-e", "ssh -p 2222 quarlo@box"};
        QTest::addRow("unknown terminal takes -e") << QStringList{"my-term"} << ""
                                                   << "my-term"
                                                   << "/bin/my-term" << dash_e;
    }
    void the_first_terminal_found_runs_the_command()
    {
        QFETCH(QStringList, installed);
        QFETCH(QString, preference);
        QFETCH(QString, variable);
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        // A default-constructed environment is empty, so a TERMINAL set on the machine running the
        // test has no influence.
        QProcessEnvironment env;
        if (!variable.isEmpty())
            env.insert(QStringLiteral("TERMINAL"), variable);
        const auto launch =
            QRLTerminal::launch_for(COMMAND, preference, env, [&](const QString &name) {
                // A null string tells launch_for that the name is not installed.
                return installed.contains(name) ? QStringLiteral("/bin/") + name : QString();
            });
        // Checked before the result is dereferenced below; QVERIFY leaves the function on failure.
        QVERIFY(launch);
        QCOMPARE(launch->program, program);
        QCOMPARE(launch->arguments, arguments);
    }

    // The preference, $TERMINAL and the built-in names all fail the lookup, and the result is then
    // empty rather than a program that cannot be started.
    void no_terminal_installed()
    {
        QProcessEnvironment env;
        env.insert(QStringLiteral("TERMINAL"), QStringLiteral("gone"));
        QVERIFY(!QRLTerminal::launch_for(COMMAND, QStringLiteral("/nowhere/term"), env,
                                         [](const QString &) { return QString(); }));
    }

    // What the user copies from the message reads back as the same words in a shell.
    void shell_line_reads_back_as_the_same_words_data()
    {
        QTest::addColumn<QStringList>("words");
        QTest::addRow("plain") << QStringList{"ssh", "-p", "22", "quarlo@10.0.0.1"};
        QTest::addRow("space in a path")
            << QStringList{"ssh", "-o", "UserKnownHostsFile=/home/a b/.ssh/known_hosts"};
        // Unquoted, the apostrophe would open a string, and the shell would expand $HOME and run
        // x.
        QTest::addRow("quote and dollar") << QStringList{"echo", "it's $HOME", "`x`"};
        // An empty word still has to be written out in some quoted form, or the loop would run
        // twice instead of three times.
        QTest::addRow("empty word") << QStringList{"printf", "%s|", ""};
    }
    void shell_line_reads_back_as_the_same_words()
    {
        QFETCH(QStringList, words);
        QProcess shell;
        // The shell prints each word it parsed on its own line.
        shell.start(QStringLiteral("sh"),
                    {QStringLiteral("-c"), QStringLiteral("for w in ") +
                                               QRLTerminal::shell_line(words) +
                                               QStringLiteral("; do printf '%s\\n' \"$w\"; done")});
        QVERIFY(shell.waitForFinished(10000));
        // printf ends each word with a line break, hence the one added after the join. An empty
        // word shows up as a blank line.
        QCOMPARE(QString::fromUtf8(shell.readAllStandardOutput()),
                 words.join(QLatin1Char('\n')) + QLatin1Char('\n'));
    }
};

QRL_TEST_MAIN(TestTerminal)
#include "tst_QRLTerminal.moc"
