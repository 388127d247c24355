#pragma once

// QRLStatusNotifierWatcher: the registry that a desktop's panel runs for tray icons shown over
// D-Bus (org.kde.StatusNotifierWatcher), reduced to what an app needs to use it: it says a host
// (a panel) is present and records the items that register. A Qt app started while it is on the
// session bus shows its tray icon as a StatusNotifierItem instead of an XEmbed icon.
//
//   QRLStatusNotifierWatcher watcher;
//   QVERIFY2(watcher.start(), qPrintable(watcher.error()));
//   ... start the app ...
//   QTRY_VERIFY(!watcher.items().isEmpty());
//   QRLStatusNotifierWatcher::Item item = watcher.items().first();  // bus name + object path

#include <QDBusConnection>
#include <QDBusContext>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

class QRLStatusNotifierWatcher : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registered_items)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ host_registered)
    Q_PROPERTY(int ProtocolVersion READ protocol_version)

public:
    struct Item
    {
        QString service;
        QString path;
    };

    // One entry of an exported menu (com.canonical.dbusmenu), with its submenu.
    struct MenuEntry
    {
        int id = 0;
        QVariantMap properties;
        QList<MenuEntry> children;
        QString label() const;
        // The labels of the direct children, separators left out.
        QStringList child_labels() const;
    };

    explicit QRLStatusNotifierWatcher(const QDBusConnection &bus = QDBusConnection::sessionBus());
    ~QRLStatusNotifierWatcher() override; // leaves the bus

    // Takes the watcher's name on the bus. False with error() set when it is taken.
    bool start();
    QString error() const { return m_error; }

    QList<Item> items() const { return m_items; }

    // Reads an item's exported menu, whole; an empty entry with error() set when it cannot.
    // With a parent entry's id: that entry's submenu, opened first (AboutToShow) as a panel
    // opens it.
    MenuEntry menu(const Item &item, int parent = 0);
    // Asks the item to do what a click on it does (org.kde.StatusNotifierItem.Activate).
    bool activate(const Item &item, int x, int y);
    // A property of the item (org.kde.StatusNotifierItem); invalid when it has none.
    QVariant item_property(const Item &item, const char *name);

    QStringList registered_items() const;
    bool host_registered() const { return true; }
    int protocol_version() const { return 0; }

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString &service_or_path);
    void RegisterStatusNotifierHost(const QString &service);

Q_SIGNALS:
    void StatusNotifierItemRegistered(const QString &item);
    void StatusNotifierItemUnregistered(const QString &item);
    void StatusNotifierHostRegistered();

private:
    QDBusConnection m_bus;
    bool m_registered = false;
    QList<Item> m_items;
    QString m_error;
};
