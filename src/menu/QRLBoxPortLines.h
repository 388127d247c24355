#pragma once

#include <QList>
#include <QObject>
#include <QPointer>

class QAction;
class QMenu;
class QRLBox;
class QRLDesktop;

// The port lines of a box's submenu, under its forwarding line: each forward that failed, with
// its reason, and each port detected in the box, with Open (its page at localhost), Stop
// Forwarding and Always Ignore. Rebuilt each time the submenu opens.
class QRLBoxPortLines : public QObject
{
    Q_OBJECT

public:
    // The lines go into `menu` before `before`.
    QRLBoxPortLines(QMenu *menu, QAction *before, QRLBox *box, QRLDesktop *desktop);
    ~QRLBoxPortLines() override;

    void rebuild();

private:
    QPointer<QMenu> m_menu;
    QPointer<QAction> m_before;
    QPointer<QRLBox> m_box;
    QRLDesktop *m_desktop;
    QList<QPointer<QAction>> m_lines;
};
