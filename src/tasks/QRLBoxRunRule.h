#pragma once

#include "QRLObserver.h"

#include <QObject>
#include <QPointer>
#include <functional>

class QRLBox;
class QRLBoxService;
class QRLConnectionHold;
class QRLSettledRule;

// The rule a box's long-lived work runs by (its port forwards, its file sync): run while the
// user has it enabled for the box, the box is running and the app holds its connection
// (qrl_app()->connection_hold(): a failed poll or a push channel that reconnects is not an
// outage; signing out is, at once). It observes those three itself; the owner calls changed()
// when something else its work depends on changes (a tunnel edited).
//
// On every change: while the rule holds, `start` runs once the inputs have settled for a moment
// (QRLSettledRule: a burst of box updates starts once, for the state the burst ends in);
// otherwise a pending start is dropped and `stop` runs at once. `start` runs only while the rule
// still holds. Without a box or a connection hold the rule never holds.
//
// The callbacks run on the thread that changed the observed value; stops happen there, starts
// on the rule's thread (the owner's).
class QRLBoxRunRule : public QObject, public QRLObserver
{
    Q_OBJECT

public:
    QRLBoxRunRule(QRLBoxService *service, QRLBox *box, std::function<void()> start,
                  std::function<void()> stop, QObject *parent);
    ~QRLBoxRunRule() override;

    bool holds() const;
    // Something the work depends on, besides the three, changed: start afresh or stop.
    void changed();

private:
    QPointer<QRLBoxService> m_service;
    QPointer<QRLBox> m_box;
    QPointer<QRLConnectionHold> m_hold;
    std::function<void()> m_start;
    std::function<void()> m_stop;
    QRLSettledRule *m_settled_start; // child
};
