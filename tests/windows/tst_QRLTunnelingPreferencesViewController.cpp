/*
 * Operates the port forwarding pane through its widgets and models, and follows the effect into
 * the store, the box's tunnel configuration and, where ssh and sshd are installed, a running
 * client. Most of the setup is done by writing preferences and then merging boxes into the shared
 * list, in that order, so that a box starts from the stored values. The pane finds the list and
 * the session through the installed app. cleanup() clears the boxes and waits until the tunnel
 * manager has no tasks left, so that no client runs on into the next test.
 */
#include "QRLAPI.h"
#include "QRLBoxCollection.h"
#include "QRLBoxSelector.h"
#include "QRLDevService.h"
#include "QRLPreferences.h"
#include "QRLSSHTunnel.h"
#include "QRLSettings.h"
#include "QRLTestMain.h"
#include "QRLTunnelTableModel.h"
#include "QRLTunnelingPreferencesViewController.h"
#include "TunnelFixture.h"
#include "ui_TunnelingPreferencesView.h"

#include <QJsonArray>
#include <QLineEdit>
#include <QSortFilterProxyModel>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTableView>
#include <QTcpServer>
#include <QTemporaryDir>
#include <pwd.h>
#include <unistd.h>

// The Port Forwarding pane over real tunnel configurations: the table's add/edit/remove and the
// switches reach the store at once, and a running ssh client (the real quarlo-ssh against a dev
// service box) is replaced by one with the new settings.

using TunnelFixture::WAIT_MS;

namespace {

// The tunnel app with a box list and a session, as the pane reaches them through QRLApp.
class PaneApp : public TunnelFixture::App
{
public:
    QRLAPI *api() const override { return &session; }
    QRLBoxCollection *boxes() const override { return &box_list; }

    // Both members are mutable because the const getters above hand out non-const pointers to
    // them.
    mutable QRLAPI session;
    mutable QRLBoxCollection box_list;
};

// Binding to port 0 lets the system choose an unused port. The number is read before `probe` is
// destroyed, and its destruction closes the socket so that the ssh client can listen there.
quint16 free_port()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Wraps the boxes in an object with a "boxes" array and merges it, expecting no error back. A
// failing QVERIFY in here marks the test as failed but returns from this helper alone.
void show_boxes(QRLBoxCollection &boxes, const QList<QJsonObject> &list)
{
    QJsonArray array;
    for (const QJsonObject &box : list)
        array.append(box);
    QVERIFY(!boxes.merge(QJsonObject{{"boxes", array}}));
}

} // namespace

class TestTunnelingPreferencesViewController : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    PaneApp m_app;
    QRLDevService m_service;
    // True if both ssh and sshd were found. Without them the tests that need a live client are
    // skipped and the others still run.
    bool m_ssh = false;

    QString key(qint64 box_id, QRLPreferences::BoxKey which) const
    {
        return QRLPreferences::box_key(which, 12, box_id);
    }
    // Looks the box up in the list on each call and gives null for an id that is not there. The
    // tests dereference the result directly, so the box has to be shown first.
    QRLBoxSSHTunnels *tunnels_of(qint64 box_id) const
    {
        const std::shared_ptr<QRLBox> box = m_app.box_list.find_box_by_id(box_id);
        return box ? TunnelFixture::tunnels_of(*box) : nullptr;
    }
    // Reads the ports from the store and not from the model, in the order they are saved, which
    // need not be the order in which the table sorts them.
    QStringList stored_ports(qint64 box_id) const
    {
        QStringList ports;
        for (const QVariant &record :
             qrl_store()->read(key(box_id, QRLPreferences::LocalTunnels)).toList())
            ports << record.toMap().value("origin_port").toString();
        return ports;
    }
    // The pid of a client that has come up (forwards confirmed), other than `not_pid`.
    static qint64 connected_client(QRLSSHTunnelTask *task, qint64 not_pid = 0)
    {
        // Waits with the event loop running, as the task needs it to make progress. The state
        // alone is not enough after a restart: the old client may still count as connected, so its
        // pid is passed as `not_pid` and does not satisfy the condition.
        const bool up = QTest::qWaitFor(
            [&] {
                return task->state() == QRLSSHTunnelTask::State::Connected &&
                       task->child_process() && task->child_process()->pid() != not_pid;
            },
            WAIT_MS);
        // Gives 0 on a timeout, so callers can check the pid itself for success.
        return up ? task->child_process()->pid() : 0;
    }

private Q_SLOTS:
    void initTestCase()
    {
        TunnelFixture::install_store(m_dir.path());
        qrl_install_app(&m_app);
        // ssh may be anywhere in the search path, while sshd is looked for at one fixed place that
        // ordinary users often do not have in theirs.
        m_ssh = !QStandardPaths::findExecutable(QStringLiteral("ssh")).isEmpty() &&
                QFileInfo(QStringLiteral("/usr/sbin/sshd")).isExecutable();
        if (!m_ssh)
            return;
        qputenv("QUARLO_LIBEXEC_DIR", qgetenv("QUARLO_REAL_LIBEXEC_DIR"));
        QVERIFY2(m_service.start(), qPrintable(m_service.error()));
        QRLSettingsRecord settings;
        // An sshd started without root can log in just the account it runs under, so an ordinary
        // user's own name is used. Root uses the account "quarlo".
        settings.box_user = ::geteuid() == 0
                                ? QStringLiteral("quarlo")
                                : QString::fromLocal8Bit(::getpwuid(::geteuid())->pw_name);
        qrl_install_settings(settings);
        // The app's key pair, registered with the service (which puts it into the boxes).
        m_app.key_pair = std::make_unique<QRLSSHKeyPair>();
        const QString public_key = m_app.key_pair->generate();
        QVERIFY(!public_key.isEmpty());
        // Called after generate(), so that there is a pair to find. The same public key is then
        // registered, since a client could not log in to a box that does not know it.
        m_app.key_pair->find_keys();
        const QRLDevService::Reply added =
            m_service.api("POST", QStringLiteral("/public_keys"), m_service.access_token(),
                          {{"public_key[key]", public_key}});
        QCOMPARE(added.status, 201);
    }
    void cleanupTestCase() { qrl_install_app(nullptr); }

    void cleanup()
    {
        // Taking the boxes away ends their tunnels, but clients stop asynchronously, hence the
        // wait at the end. The session and the share switch go back to the values the tests expect
        // at their start.
        m_app.box_list.clear();
        m_app.session.set_signed_in(false);
        QRLPreferences::set_value(QRLPreferences::ShareForwardedPorts, false);
        QTRY_COMPARE_WITH_TIMEOUT(m_app.manager.tasks().size(), 0, WAIT_MS);
    }

    void without_boxes_the_pane_says_why()
    {
        QRLTunnelingPreferencesViewController pane;
        QCOMPARE(pane.title(), QStringLiteral("Port Forwarding"));
        Ui::TunnelingPreferencesView *ui = pane.ui();
        QCOMPARE(ui->pagesStackedWidget->currentWidget(), ui->emptyPage);
        // With no boxes the text depends on the session: signed out, it asks the user to sign in;
        // signed in, it says there are none. The pane is not rebuilt in between, so the label has
        // to follow the session by itself.
        QVERIFY2(ui->emptyLabel->text().startsWith("Sign in"), qPrintable(ui->emptyLabel->text()));
        m_app.session.set_signed_in(true);
        QVERIFY2(ui->emptyLabel->text().contains("no boxes"), qPrintable(ui->emptyLabel->text()));
        QVERIFY(!pane.selected_box());

        show_boxes(m_app.box_list, {TunnelFixture::box_attributes(5, "stopped")});
        QCOMPARE(ui->pagesStackedWidget->currentWidget(), ui->boxPage);
        // A box that arrives while the pane is open is selected without a click.
        QCOMPARE(pane.selected_box(), m_app.box_list.find_box_by_id(5).get());
        m_app.box_list.clear();
        QCOMPARE(ui->pagesStackedWidget->currentWidget(), ui->emptyPage);
        // Nothing to add to.
        pane.add();
        QCOMPARE(pane.local_tunnels_model()->rowCount(), 0);
    }

    void the_pane_shows_the_chosen_box()
    {
        // The two boxes differ in both respects: 5 has a tunnel but is switched off, 6 is switched
        // on but has none. A pane that mixed them up would fail the checks below.
        qrl_store()->write(key(5, QRLPreferences::LocalTunnels),
                           QVariantList{QVariantMap{{"origin_port", 5000}}});
        qrl_store()->write(key(6, QRLPreferences::TunnelsEnabled), true);
        show_boxes(m_app.box_list, {TunnelFixture::box_attributes(5, "stopped"),
                                    TunnelFixture::box_attributes(6, "stopped")});
        QRLTunnelingPreferencesViewController pane;
        Ui::TunnelingPreferencesView *ui = pane.ui();
        QCOMPARE(ui->enabledCheckBox->isChecked(), false);
        QCOMPARE(pane.local_tunnels_model()->rowCount(), 1);
        QCOMPARE(ui->stateLabel->text(), QStringLiteral("State: Disabled"));

        pane.box_selector()->select_box(m_app.box_list.find_box_by_id(6).get());
        QCOMPARE(ui->enabledCheckBox->isChecked(), true);
        QCOMPARE(pane.local_tunnels_model()->rowCount(), 0);
        // Box 6 is enabled but stopped, so it has no connection. "Disabled" is for a box whose
        // switch is off.
        QCOMPARE(ui->stateLabel->text(), QStringLiteral("State: Disconnected"));

        // The switch writes the chosen box's flag, and follows it.
        ui->enabledCheckBox->click();
        QCOMPARE(tunnels_of(6)->enabled(), false);
        QCOMPARE(qrl_store()->read(key(6, QRLPreferences::TunnelsEnabled)), QVariant(false));
        // The opposite direction: a change made outside the pane has to show in its check box. Box
        // 5 must stay off throughout.
        tunnels_of(6)->set_enabled(true);
        QCOMPARE(ui->enabledCheckBox->isChecked(), true);
        QCOMPARE(tunnels_of(5)->enabled(), false);
    }

    void add_edits_the_new_row_where_it_is_sorted_data()
    {
        QTest::addColumn<QVariantList>("ports");
        QTest::addColumn<Qt::SortOrder>("order");
        // The row where the new tunnel, port 3000, has to appear once sorted.
        QTest::addColumn<int>("row");
        // Ascending, the ports become 2000, 3000, 8080, so the new one is in row 1. In the
        // descending case they are 3000, 2000, 1000, which gives row 0.
        QTest::addRow("ascending, between two")
            << QVariantList{8080, 2000} << Qt::AscendingOrder << 1;
        QTest::addRow("descending, first") << QVariantList{2000, 1000} << Qt::DescendingOrder << 0;
        QTest::addRow("no tunnels yet") << QVariantList{} << Qt::AscendingOrder << 0;
    }
    void add_edits_the_new_row_where_it_is_sorted()
    {
        QFETCH(QVariantList, ports);
        QFETCH(Qt::SortOrder, order);
        QFETCH(int, row);
        QVariantList records;
        for (const QVariant &port : ports)
            records << QVariantMap{{"origin_port", port}};
        qrl_store()->write(key(5, QRLPreferences::LocalTunnels), records);
        show_boxes(m_app.box_list, {TunnelFixture::box_attributes(5, "stopped")});
        QRLTunnelingPreferencesViewController pane;
        pane.view()->show();
        // The table has to be on screen for a real click and for the cell editor opened below.
        QVERIFY(QTest::qWaitForWindowExposed(pane.view()));
        QTableView *table = pane.local_tunnels_table_view();
        table->sortByColumn(QRLTunnelTableModel::LocalPortColumn, order);

        QTest::mouseClick(pane.ui()->addButton, Qt::LeftButton);
        // The new tunnel is saved at the end of the list whatever the sort order, so its place in
        // the store and its row in the table can differ.
        QCOMPARE(stored_ports(5).size(), ports.size() + 1);
        QCOMPARE(stored_ports(5).last(), QStringLiteral("3000"));
        // The index comes from the sorting model and not from the tunnel model, because that is
        // what the table shows and edits.
        const QModelIndex cell = pane.local_tunnels_array_controller()->index(row, 0);
        QCOMPARE(cell.data().toString(), QStringLiteral("3000"));
        QCOMPARE(table->currentIndex(), cell);
        // The editor is already open without a double click, its text is selected so that typing
        // replaces it, and its range is that of valid ports.
        auto *editor = qobject_cast<QSpinBox *>(table->indexWidget(cell));
        QVERIFY(editor);
        QCOMPARE(editor->findChild<QLineEdit *>()->selectedText(), QStringLiteral("3000"));
        QCOMPARE(editor->minimum(), 1);
        QCOMPARE(editor->maximum(), 65535);

        // What is typed over the selection becomes the port, saved at once.
        QTest::keyClicks(editor, QStringLiteral("4567"));
        QTest::keyClick(editor, Qt::Key_Return);
        // Polled because the commit after Return may pass through the event loop. The record stays
        // last in the store even if the new port moves the row.
        QTRY_COMPARE(stored_ports(5).last(), QStringLiteral("4567"));
    }

    // Edits and removals in the table reach the running client forward by forward: the row
    // shows the edited forward listening, and the client is the same one throughout.
    void edits_and_removals_reach_the_running_client()
    {
        if (!m_ssh)
            QSKIP("ssh and sshd are needed (scripts/install-deps)");
        const int first = free_port(), second = free_port();
        qrl_store()->write(key(1, QRLPreferences::LocalTunnels),
                           QVariantList{QVariantMap{{"origin_port", first}},
                                        QVariantMap{{"origin_port", second}}});
        // With the switch stored as on, showing the running box is enough to start its client;
        // nothing in the pane has to be clicked.
        qrl_store()->write(key(1, QRLPreferences::TunnelsEnabled), true);
        show_boxes(m_app.box_list, {m_service.box(1)});
        QRLTunnelingPreferencesViewController pane;
        QSortFilterProxyModel *rows = pane.local_tunnels_array_controller();
        QRLSSHTunnelTask *task = tunnels_of(1)->ssh_tunnel_task();
        const qint64 pid = connected_client(task);
        QVERIFY(pid);
        // Rows are looked up by port because sorting can move them after an edit. For a port that
        // is not listed this gives -1, which leads to an invalid index and an empty state text, so
        // polling simply goes on.
        const auto row_of = [rows](int port) {
            for (int row = 0; row < rows->rowCount(); ++row)
                if (rows->index(row, 0).data().toInt() == port)
                    return row;
            return -1;
        };
        const auto state_of = [rows, row_of](int port) {
            return rows->index(row_of(port), QRLTunnelTableModel::StateColumn).data().toString();
        };
        QTRY_COMPARE_WITH_TIMEOUT(state_of(second), QStringLiteral("Listening"), WAIT_MS);

        // An edit in the table.
        const int edited = free_port();
        QVERIFY(rows->setData(rows->index(row_of(second), 0), edited));
        // The edited port takes the place of the old one in the store, after `first`, wherever the
        // table sorts it.
        QCOMPARE(stored_ports(1), QStringList({QString::number(first), QString::number(edited)}));
        QTRY_COMPARE_WITH_TIMEOUT(state_of(edited), QStringLiteral("Listening"), WAIT_MS);
        QCOMPARE(pane.ui()->stateLabel->text(), QStringLiteral("State: Connected"));

        // A removal.
        QTableView *table = pane.local_tunnels_table_view();
        // The remove button works on the selection and is enabled by it.
        table->selectRow(row_of(first));
        QVERIFY(pane.ui()->removeButton->isEnabled());
        pane.ui()->removeButton->click();
        QCOMPARE(stored_ports(1), QStringList({QString::number(edited)}));
        QCOMPARE(rows->rowCount(), 1);
        // Checked at once and not polled: removing the other forward must not interrupt this one,
        // not even briefly.
        QCOMPARE(state_of(edited), QStringLiteral("Listening"));
        // An unchanged pid proves that the edit and the removal were passed to the running client
        // and did not restart it.
        QCOMPARE(task->child_process()->pid(), pid);
    }

    // The automatic forwarding switch is on for a box never touched, and stored per box.
    void the_automatic_forwarding_switch_is_stored_per_box()
    {
        show_boxes(m_app.box_list, {TunnelFixture::box_attributes(5, "stopped"),
                                    TunnelFixture::box_attributes(6, "stopped")});
        // Box 6 gets an explicit "off", while box 5 has nothing stored and so shows the default,
        // on.
        qrl_store()->write(key(6, QRLPreferences::AutoForwardPorts), false);
        QRLTunnelingPreferencesViewController pane;
        QCheckBox *automatic = pane.ui()->autoForwardCheckBox;
        QVERIFY(automatic->isChecked());
        automatic->click();
        QCOMPARE(qrl_store()->read(key(5, QRLPreferences::AutoForwardPorts)), QVariant(false));
        // The switch also has to reach the box's port detection, not just the store.
        QVERIFY(!tunnels_of(5)->detected_ports()->enabled());
        pane.box_selector()->select_box(m_app.box_list.find_box_by_id(6).get());
        QVERIFY(!automatic->isChecked());
        automatic->click();
        QVERIFY(tunnels_of(6)->auto_forward());
        // Invalid values put both boxes back to "never touched", on which the default checked
        // above depends.
        qrl_store()->write(key(5, QRLPreferences::AutoForwardPorts), QVariant());
        qrl_store()->write(key(6, QRLPreferences::AutoForwardPorts), QVariant());
    }

    void the_share_switch_is_stored_and_restarts_running_clients()
    {
        if (!m_ssh)
            QSKIP("ssh and sshd are needed (scripts/install-deps)");
        qrl_store()->write(key(1, QRLPreferences::LocalTunnels),
                           QVariantList{QVariantMap{{"origin_port", free_port()}}});
        qrl_store()->write(key(1, QRLPreferences::TunnelsEnabled), true);
        // A box whose tunnels do not run (switched on, but the box is stopped) is left alone.
        qrl_store()->write(key(9, QRLPreferences::TunnelsEnabled), true);
        show_boxes(m_app.box_list, {m_service.box(1), TunnelFixture::box_attributes(9, "stopped")});
        QRLTunnelingPreferencesViewController pane;
        QCheckBox *share = pane.ui()->shareCheckBox;
        QCOMPARE(share->isChecked(), false);
        QRLSSHTunnelTask *task = tunnels_of(1)->ssh_tunnel_task();
        const qint64 pid = connected_client(task);
        QVERIFY(pid);
        // With -g, ssh lets other machines connect to the forwarded ports. It is an argument given
        // at start, so changing it takes a new client, unlike the edits of single forwards.
        QVERIFY(!task->child_process()->arguments().contains(QStringLiteral("-g")));

        share->click();
        QCOMPARE(QRLPreferences::value(QRLPreferences::ShareForwardedPorts), QVariant(true));
        // Passing the old pid makes this wait for the replacement; without it the client that is
        // about to stop could be taken for the new one.
        const qint64 shared = connected_client(task, pid);
        QVERIFY(shared);
        QVERIFY(task->child_process()->arguments().contains(QStringLiteral("-g")));
        // Box 9 is switched on but stopped, so the restart must not start a client for it.
        QVERIFY(!tunnels_of(9)->ssh_tunnel_task()->child_process());

        share->click();
        QCOMPARE(QRLPreferences::value(QRLPreferences::ShareForwardedPorts), QVariant(false));
        // The way back needs another restart, so the client that shares its ports is now the one
        // to exclude.
        QVERIFY(connected_client(task, shared));
        QVERIFY(!task->child_process()->arguments().contains(QStringLiteral("-g")));
    }
};

QRL_TEST_MAIN(TestTunnelingPreferencesViewController)
#include "tst_QRLTunnelingPreferencesViewController.moc"
