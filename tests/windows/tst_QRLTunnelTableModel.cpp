/*
 * Changes a box's tunnel list and its tunnels directly, and checks that the table model shows the
 * result and announces it with the narrowest fitting signal. init() stores two tunnels, builds a
 * box that reads them and attaches the model, with Qt's model tester watching it; cleanup() takes
 * these down in reverse. Later tests go the other way, from an edit in the model to the store. The
 * box is stopped, so no ssh client takes part and the tunnels' states are set by hand.
 */
#include "QRLPreferences.h"
#include "QRLSSHTunnel.h"
#include "QRLTestMain.h"
#include "QRLTunnelTableModel.h"
#include "TunnelFixture.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTemporaryDir>

// The tunnels table over a box's tunnel configuration: rows that follow the list's changes and
// each tunnel's port and state, and a port column that takes valid ports only.

namespace {

// Collects the display text of one column from top to bottom, so one comparison checks the number
// of rows, their order and their content.
QStringList column(const QAbstractItemModel &model, int column)
{
    QStringList texts;
    for (int row = 0; row < model.rowCount(); ++row)
        texts << model.index(row, column).data().toString();
    return texts;
}

QStringList ports(const QAbstractItemModel &model)
{
    return column(model, QRLTunnelTableModel::LocalPortColumn);
}

} // namespace

class TestTunnelTableModel : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    TunnelFixture::App m_app;
    std::unique_ptr<QRLBox> m_box;
    // Belongs to the box and goes with it, so it is valid from init() until cleanup() resets
    // m_box.
    QRLBoxSSHTunnels *m_tunnels = nullptr;
    std::unique_ptr<QRLTunnelTableModel> m_model;
    std::unique_ptr<QAbstractItemModelTester> m_tester;

private Q_SLOTS:
    void initTestCase()
    {
        TunnelFixture::install_store(m_dir.path());
        qrl_install_app(&m_app);
    }
    // The installed pointer refers to a member of this object, so it is withdrawn before that
    // member is destroyed.
    void cleanupTestCase() { qrl_install_app(nullptr); }

    // A stopped box (no client) with tunnels 3000 and 4000, shown in a checked model.
    void init()
    {
        // The records are written before the box is built, so that its configuration starts with
        // them. Writing them again for each test also undoes what the previous one saved under
        // this key.
        qrl_store()->write(
            QRLPreferences::box_key(QRLPreferences::LocalTunnels, 12, 7),
            QVariantList{QVariantMap{{"origin_port", 3000}}, QVariantMap{{"origin_port", 4000}}});
        m_box = std::make_unique<QRLBox>(TunnelFixture::box_attributes(7, "stopped"));
        m_tunnels = TunnelFixture::tunnels_of(*m_box);
        QVERIFY(m_tunnels);
        m_model = std::make_unique<QRLTunnelTableModel>();
        // The tester is attached while the model is still empty, so the first filling by
        // set_ssh_tunnels() is checked too. A broken model rule is then reported as a test
        // failure.
        m_tester = std::make_unique<QAbstractItemModelTester>(
            m_model.get(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        m_model->set_ssh_tunnels(m_tunnels);
    }
    void cleanup()
    {
        // The tester goes before the model it watches, and the model before the box whose tunnels
        // it shows.
        m_tester.reset();
        m_model.reset();
        m_box.reset();
    }

    void rows_follow_the_list()
    {
        QCOMPARE(ports(*m_model), QStringList({"3000", "4000"}));
        QCOMPARE(column(*m_model, QRLTunnelTableModel::BoxHostColumn),
                 QStringList({"localhost", "localhost"}));
        QCOMPARE(column(*m_model, QRLTunnelTableModel::BoxPortColumn),
                 QStringList({"3000", "4000"}));
        QSignalSpy inserted(m_model.get(), &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(m_model.get(), &QAbstractItemModel::rowsRemoved);
        QSignalSpy changed(m_model.get(), &QAbstractItemModel::dataChanged);
        QSignalSpy reset(m_model.get(), &QAbstractItemModel::modelReset);

        // Inserting at 1 puts 5000 between the two stored ports. The signal's arguments are
        // parent, first row and last row, so argument 1 below is the row.
        m_tunnels->insert_tunnel(1, new QRLSSHTunnel(5000));
        QCOMPARE(ports(*m_model), QStringList({"3000", "5000", "4000"}));
        QCOMPARE(inserted.size(), 1);
        QCOMPARE(inserted.at(0).at(1).toInt(), 1);

        // A replacement keeps the number of rows, so it has to arrive as changed data in row 0 and
        // not as a removal followed by an insertion.
        m_tunnels->replace_tunnel(0, new QRLSSHTunnel(6000));
        QCOMPARE(ports(*m_model), QStringList({"6000", "5000", "4000"}));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.at(0).at(0).toModelIndex().row(), 0);

        m_tunnels->remove_tunnel(2);
        QCOMPARE(ports(*m_model), QStringList({"6000", "5000"}));
        QCOMPARE(removed.size(), 1);
        QCOMPARE(removed.at(0).at(1).toInt(), 2);

        // Replacing the whole list is announced as a single model reset, which makes views drop
        // their selection and current row. That is why the single changes above must not use it.
        m_tunnels->set_local_tunnels({QVariant::fromValue(new QRLSSHTunnel(8080))});
        QCOMPARE(ports(*m_model), QStringList({"8080"}));
        QCOMPARE(reset.size(), 1);
        // Only precise changes were announced before the whole list was replaced.
        QCOMPARE(inserted.size(), 1);
        QCOMPARE(removed.size(), 1);
    }

    void rows_follow_each_tunnel_while_it_is_listed()
    {
        // Both pointers are taken now, because the positions shift once a tunnel is removed.
        QRLSSHTunnel *first = m_tunnels->tunnels().at(0);
        QRLSSHTunnel *second = m_tunnels->tunnels().at(1);
        QSignalSpy changed(m_model.get(), &QAbstractItemModel::dataChanged);

        second->set_origin_port(4444);
        QCOMPARE(ports(*m_model), QStringList({"3000", "4444"}));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.at(0).at(0).toModelIndex().row(), 1);

        first->set_state(QRLSSHTunnel::State::Listening);
        // The reason appears twice: after "Error: " in the cell, and alone as the tooltip.
        second->set_state(QRLSSHTunnel::State::Error,
                          QStringLiteral("Port 4444 is already in use."));
        QCOMPARE(column(*m_model, QRLTunnelTableModel::StateColumn),
                 QStringList({"Listening", "Error: Port 4444 is already in use."}));
        QCOMPARE(m_model->index(1, QRLTunnelTableModel::StateColumn).data(Qt::ToolTipRole),
                 QVariant(QStringLiteral("Port 4444 is already in use.")));

        // A removed tunnel is no longer shown, whatever becomes of it.
        m_tunnels->remove_tunnel(0);
        // The spy still holds the signals of the edits above, so it is emptied before checking
        // that the removed tunnel causes none.
        changed.clear();
        // `first` is used after its removal, so the test relies on remove_tunnel() not deleting
        // the tunnel at once.
        first->set_origin_port(3001);
        first->set_state(QRLSSHTunnel::State::Inactive);
        QCOMPARE(changed.size(), 0);
        QCOMPARE(ports(*m_model), QStringList({"4444"}));
    }

    void another_box_or_none_replaces_the_rows()
    {
        auto other = std::make_unique<QRLBox>(TunnelFixture::box_attributes(8, "stopped"));
        TunnelFixture::tunnels_of(*other)->insert_tunnel(0, new QRLSSHTunnel(9000));
        m_model->set_ssh_tunnels(TunnelFixture::tunnels_of(*other));
        QCOMPARE(ports(*m_model), QStringList({"9000"}));
        // The first box's changes no longer reach the table.
        m_tunnels->insert_tunnel(0, new QRLSSHTunnel(5000));
        QCOMPARE(ports(*m_model), QStringList({"9000"}));

        // The box goes, and its configuration with it.
        other.reset();
        // Nobody told the model that the box is gone: it has to notice this itself and drop its
        // rows. The null pointer set next must be accepted in that state as well.
        QCOMPARE(m_model->rowCount(), 0);
        m_model->set_ssh_tunnels(nullptr);
        QCOMPARE(m_model->rowCount(), 0);
    }

    void only_ports_are_taken_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<bool>("taken");
        QTest::addColumn<QString>("shown");
        // Both ends of the range, 1 and 65535, are taken, and their neighbours outside it, 0 and
        // 65536, are refused. A refused value leaves 3000, the port init() stored for row 0.
        QTest::addRow("highest port") << QVariant(65535) << true << "65535";
        QTest::addRow("lowest port") << QVariant(1) << true << "1";
        // Spaces around the number are ignored, whereas a letter after the digits makes the whole
        // text invalid.
        QTest::addRow("text of a port") << QVariant(" 8080 ") << true << "8080";
        QTest::addRow("zero") << QVariant(0) << false << "3000";
        QTest::addRow("above the range") << QVariant(65536) << false << "3000";
        QTest::addRow("negative") << QVariant(-80) << false << "3000";
        QTest::addRow("text with letters") << QVariant("80a") << false << "3000";
        QTest::addRow("empty text") << QVariant("") << false << "3000";
        // A fraction is refused and not rounded to 80 or 81.
        QTest::addRow("fraction") << QVariant(80.5) << false << "3000";
        QTest::addRow("none") << QVariant() << false << "3000";
    }
    void only_ports_are_taken()
    {
        QFETCH(QVariant, value);
        QFETCH(bool, taken);
        QFETCH(QString, shown);
        // Kept from before the edit, to show that a refused value does not change the saved list
        // either.
        const QVariant stored = qrl_store()->read(m_tunnels->local_tunnels_key());
        QCOMPARE(m_model->setData(m_model->index(0, QRLTunnelTableModel::LocalPortColumn), value),
                 taken);
        QCOMPARE(m_model->index(0, 0).data().toString(), shown);
        // A taken port must already be in the first stored record when setData() returns, and as a
        // number: the text " 8080 " is saved as 8080.
        if (!taken)
            QCOMPARE(qrl_store()->read(m_tunnels->local_tunnels_key()), stored);
        else
            QCOMPARE(qrl_store()
                         ->read(m_tunnels->local_tunnels_key())
                         .toList()
                         .at(0)
                         .toMap()
                         .value("origin_port"),
                     QVariant(shown.toInt()));
    }

    void only_the_local_port_is_editable()
    {
        QVERIFY(m_model->flags(m_model->index(0, QRLTunnelTableModel::LocalPortColumn)) &
                Qt::ItemIsEditable);
        // 5000 is a valid port, so these refusals are due to the column and not to the value.
        // Checking setData() as well as the flags covers callers that do not ask for the flags
        // first.
        for (int c : {QRLTunnelTableModel::BoxHostColumn, QRLTunnelTableModel::BoxPortColumn,
                      QRLTunnelTableModel::StateColumn}) {
            QVERIFY(!(m_model->flags(m_model->index(0, c)) & Qt::ItemIsEditable));
            QVERIFY(!m_model->setData(m_model->index(0, c), 5000));
        }
    }
};

QRL_TEST_MAIN(TestTunnelTableModel)
#include "tst_QRLTunnelTableModel.moc"
