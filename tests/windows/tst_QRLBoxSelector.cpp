/*
 * Drives a QRLBoxSelector on a plain combo box from a box collection owned by the installed app.
 * Each test merges JSON box lists into that collection and then compares the combo's texts, the
 * selected box and the number of change signals. The selector is never told of a change directly:
 * it has to pick it up from the collection or from the box itself.
 */
#include "QRLApp.h"
#include "QRLBox.h"
#include "QRLBoxCollection.h"
#include "QRLBoxSelector.h"
#include "QRLTestMain.h"

#include <QComboBox>
#include <QJsonArray>
#include <QSignalSpy>

// The box choice of the preferences panes: it follows the user's box list (additions, removals,
// renames) and keeps the chosen box while it is listed.

namespace {

class BoxesApp : public QRLAppInterface
{
public:
    QRLBoxCollection *boxes() const override { return &box_list; }
    // Mutable because boxes() is const but hands out a pointer through which the list is changed.
    mutable QRLBoxCollection box_list;
};

QJsonObject box(qint64 id, const QString &name)
{
    return QJsonObject{{"id", id}, {"name", name}, {"state", "running"}};
}

QStringList items(const QComboBox &combo)
{
    QStringList texts;
    for (int i = 0; i < combo.count(); ++i)
        texts << combo.itemText(i);
    return texts;
}

} // namespace

class TestBoxSelector : public QObject
{
    Q_OBJECT

    BoxesApp m_app;

    // Makes the collection match the given boxes: those left out are removed, and a known id keeps
    // its box with the new name. A false result from merge() means success.
    void show(const QList<QJsonObject> &boxes)
    {
        QJsonArray array;
        for (const QJsonObject &b : boxes)
            array.append(b);
        QVERIFY(!m_app.box_list.merge(QJsonObject{{"boxes", array}}));
    }
    QRLBox *listed(qint64 id) const { return m_app.box_list.find_box_by_id(id).get(); }

private Q_SLOTS:
    void initTestCase() { qrl_install_app(&m_app); }
    void cleanupTestCase() { qrl_install_app(nullptr); }
    // The collection is shared by the tests, so each one must leave it empty.
    void cleanup() { m_app.box_list.clear(); }

    void follows_the_box_list()
    {
        show({box(1, "web"), box(2, "api")});
        QComboBox combo;
        QRLBoxSelector selector(&combo);
        QSignalSpy chosen(&selector, &QRLBoxSelector::selected_box_changed);
        QCOMPARE(items(combo), QStringList({"web", "api"}));
        // The first box is chosen on construction, before any user action.
        QCOMPARE(selector.selected_box(), listed(1));

        combo.setCurrentIndex(1);
        QCOMPARE(selector.selected_box(), listed(2));
        QCOMPARE(chosen.size(), 1);

        // Added, renamed and removed around the chosen box: it stays chosen.
        show({box(3, "data"), box(2, "api-2")});
        // Box 2 comes out ahead of box 3 although the merged array names 3 first.
        QCOMPARE(items(combo), QStringList({"api-2", "data"}));
        QCOMPARE(combo.currentText(), QStringLiteral("api-2"));
        QCOMPARE(selector.selected_box(), listed(2));
        listed(2)->set_name(QStringLiteral("backend"));
        QCOMPARE(items(combo), QStringList({"backend", "data"}));
        // Still 1: the chosen box moved from index 1 to index 0, but it is the same box, so no
        // change is reported.
        QCOMPARE(chosen.size(), 1);

        // The chosen box goes: the first one left is chosen, and the box is let go.
        const std::weak_ptr<QRLBox> gone = m_app.box_list.find_box_by_id(2);
        show({box(3, "data")});
        QCOMPARE(selector.selected_box(), listed(3));
        QCOMPARE(chosen.size(), 2);
        // The test holds just a weak reference, so this fails if the selector or the collection
        // still keeps the removed box alive.
        QVERIFY(gone.expired());

        // No boxes: nothing chosen.
        m_app.box_list.clear();
        QCOMPARE(selector.count(), 0);
        QCOMPARE(selector.selected_box(), nullptr);
        QCOMPARE(combo.count(), 0);
        // Losing the last box counts as a change too: box 2 by hand, then box 3, then none.
        QCOMPARE(chosen.size(), 3);
    }

    void a_box_without_a_name_is_shown_by_its_id()
    {
        show({QJsonObject{{"id", 7}, {"state", "running"}}});
        QComboBox combo;
        QRLBoxSelector selector(&combo);
        QCOMPARE(items(combo), QStringList({"Box 7"}));
        listed(7)->set_name(QStringLiteral("named"));
        QCOMPARE(items(combo), QStringList({"named"}));
    }
};

QRL_TEST_MAIN(TestBoxSelector)
#include "tst_QRLBoxSelector.moc"
