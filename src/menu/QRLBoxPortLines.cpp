/*
 * Keeps a run of actions inside a menu it does not own, throwing the run away and making it anew
 * from the box's tunnels on each opening. rebuild() inserts everything before one fixed action and
 * remembers what it inserted, so the next pass removes just its own lines. The click handlers hold
 * port numbers, a URL and a guarded pointer instead of the tunnel objects, which may be gone by
 * the time of the click.
 */
#include "QRLBoxPortLines.h"

#include "QRLBox.h"
#include "QRLBoxSSHTunnels.h"
#include "QRLDesktop.h"
#include "QRLDetectedPorts.h"
#include "QRLSSHTunnel.h"

#include <QAction>
#include <QMenu>

QRLBoxPortLines::QRLBoxPortLines(QMenu *menu, QAction *before, QRLBox *box, QRLDesktop *desktop)
    : QObject(menu), m_menu(menu), m_before(before), m_box(box), m_desktop(desktop)
{
    connect(menu, &QMenu::aboutToShow, this, &QRLBoxPortLines::rebuild);
}

QRLBoxPortLines::~QRLBoxPortLines() = default;

void QRLBoxPortLines::rebuild()
{
    // Deleting an action also takes it out of the menu. A line that was already destroyed reads as
    // null here, and deleting null does nothing.
    for (const QPointer<QAction> &line : std::as_const(m_lines))
        delete line.data();
    m_lines.clear();
    QRLBoxSSHTunnels *tunnels = m_box ? qrl_configuration(m_box->ssh_tunnels()) : nullptr;
    // The old lines are gone by now, so switching forwarding off leaves none behind.
    if (!m_menu || !tunnels || !tunnels->enabled())
        return;
    // Each insertion lands directly before m_before, so the menu shows the lines in the order they
    // are made: failed forwards, then detected ports.
    const auto insert = [this](QAction *action) {
        m_menu->insertAction(m_before, action);
        m_lines.append(action);
    };
    for (const QRLSSHTunnel *tunnel : tunnels->tunnels()) {
        if (tunnel->state() != QRLSSHTunnel::State::Error)
            continue;
        auto *line = new QAction(QStringLiteral("    ") + tunnel->last_error_message(), m_menu);
        line->setObjectName(QStringLiteral("forward_error_%1").arg(tunnel->port_number()));
        line->setEnabled(false);
        insert(line);
    }
    for (const QRLDetectedTunnel *tunnel : tunnels->detected_ports()->detected()) {
        const int local = tunnel->port_number();
        const int remote = tunnel->remote_port();
        const QString url = QStringLiteral("http://localhost:%1").arg(local);
        // Box port 3000 forwarded to local 3000 reads "Port 3000 from the box"; forwarded to local
        // 3001 it reads "Port 3000 from the box at 3001", and the URL uses 3001.
        QString title = local == remote ? tr("Port %1 from the box").arg(remote)
                                        : tr("Port %1 from the box at %2").arg(remote).arg(local);
        if (tunnel->state() == QRLSSHTunnel::State::Error)
            title += QStringLiteral(": ") + tunnel->last_error_message();
        auto *submenu = new QMenu(m_menu);
        QAction *line = submenu->menuAction();
        line->setText(QStringLiteral("    ") + title);
        line->setObjectName(QStringLiteral("detected_port_%1").arg(remote));
        QAction *open = submenu->addAction(tr("Open %1").arg(url));
        open->setObjectName(QStringLiteral("open_port_%1").arg(remote));
        connect(open, &QAction::triggered, this, [this, url] { m_desktop->open_url(url); });
        QPointer<QRLBoxSSHTunnels> owner(tunnels);
        QAction *stop = submenu->addAction(tr("Stop Forwarding"));
        stop->setObjectName(QStringLiteral("stop_port_%1").arg(remote));
        // Ports are dismissed and ignored by their number in the box, not by the local one.
        connect(stop, &QAction::triggered, this, [owner, remote] {
            if (owner)
                owner->detected_ports()->dismiss(remote);
        });
        QAction *ignore = submenu->addAction(tr("Always Ignore"));
        ignore->setObjectName(QStringLiteral("ignore_port_%1").arg(remote));
        connect(ignore, &QAction::triggered, this, [owner, remote] {
            if (owner)
                owner->ignore_port(remote);
        });
        insert(line);
    }
}
