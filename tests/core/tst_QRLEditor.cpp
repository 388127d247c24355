#include "QRLEditor.h"
#include "QRLTestMain.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// What the box runs for the terminal editor: the words of $VISUAL or $EDITOR as a shell splits
// them, each quoted for the box's shell, so that nothing in the value runs as a command of its
// own; and which editors need the box's SSH alias.
class TestEditor : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void the_box_runs_the_editors_words_data()
    {
        QTest::addColumn<QString>("visual");
        QTest::addColumn<QString>("editor");
        QTest::addColumn<QStringList>("words"); // the program the box runs and its arguments
        QTest::addRow("a name") << ""
                                << "vim" << QStringList{"vim", "."};
        QTest::addRow("with options") << ""
                                      << "emacs -nw" << QStringList{"emacs", "-nw", "."};
        QTest::addRow("$VISUAL first") << "nano"
                                       << "vim" << QStringList{"nano", "."};
        QTest::addRow("a quoted path") << ""
                                       << "'/opt/my editor/bin/ed' -p x"
                                       << QStringList{"/opt/my editor/bin/ed", "-p", "x", "."};
        QTest::addRow("double quotes and a backslash")
            << ""
            << "\"/opt/my editor/vim\" -c set\\ nu"
            << QStringList{"/opt/my editor/vim", "-c", "set nu", "."};
        QTest::addRow("a shell's operators stay words")
            << ""
            << "vim; touch $HOME/ran `touch ran` && touch ran"
            << QStringList{"vim;", "touch", "$HOME/ran", "`touch", "ran`",
                           "&&",   "touch", "ran",       "."};
    }
    void the_box_runs_the_editors_words()
    {
        QFETCH(QString, visual);
        QFETCH(QString, editor);
        QFETCH(QStringList, words);
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("VISUAL"), visual);
        environment.insert(QStringLiteral("EDITOR"), editor);
        const std::optional<QRLEditor::Launch> launch =
            QRLEditor::launch_for({QString(), {"ssh", "box"}, "quarlo"}, QString(), environment,
                                  [](const QString &) { return QString(); });
        QVERIFY(launch && launch->in_terminal());
        QCOMPARE(launch->arguments.mid(0, 2), (QStringList{"-t", "box"}));

        // A shell in a scratch "$HOME" runs the line with a stand-in editor that prints the
        // words it was given, one a line.
        QTemporaryDir home;
        QVERIFY(QDir(home.path()).mkpath(QStringLiteral("workspace")));
        QProcessEnvironment shell_environment;
        shell_environment.insert(QStringLiteral("HOME"), home.path());
        shell_environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
        QProcess shell;
        shell.setProcessEnvironment(shell_environment);
        const QString line = launch->arguments.last();
        const QString prefix = QStringLiteral("cd \"$HOME/workspace\" && exec ");
        QVERIFY2(line.startsWith(prefix), qPrintable(line));
        shell.start(QStringLiteral("sh"),
                    {QStringLiteral("-c"),
                     prefix + QStringLiteral("printf '%s\\n' ") + line.mid(prefix.size())});
        QVERIFY(shell.waitForFinished(10000));
        QCOMPARE(QString::fromUtf8(shell.readAllStandardOutput()),
                 words.join(QLatin1Char('\n')) + QLatin1Char('\n'));
        QVERIFY(!QFileInfo::exists(home.filePath(QStringLiteral("ran"))));
        QVERIFY(!QFileInfo::exists(home.filePath(QStringLiteral("workspace/ran"))));
    }

    // VS Code, Zed and Gateway read ~/.ssh/config: without the alias only the terminal editor
    // reaches the box, and without $EDITOR nothing does.
    void without_the_alias_only_the_terminal_editor_data()
    {
        QTest::addColumn<QString>("alias");
        QTest::addColumn<QString>("editor_variable");
        QTest::addColumn<QString>("editor"); // empty: none
        QTest::addRow("alias") << "web.quarlo"
                               << "vim"
                               << "vscode";
        QTest::addRow("no alias") << ""
                                  << "vim" << QRLEditor::TERMINAL;
        QTest::addRow("no alias, no $EDITOR") << ""
                                              << ""
                                              << "";
    }
    void without_the_alias_only_the_terminal_editor()
    {
        QFETCH(QString, alias);
        QFETCH(QString, editor_variable);
        QFETCH(QString, editor);
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("EDITOR"), editor_variable);
        const std::optional<QRLEditor::Launch> launch = QRLEditor::launch_for(
            {alias, {"ssh", "box"}, "quarlo"}, QString(), environment,
            [](const QString &name) { return QStringLiteral("/bin/") + name; });
        QCOMPARE(launch ? launch->editor : QString(), editor);
    }
};

QRL_TEST_MAIN(TestEditor)
#include "tst_QRLEditor.moc"
