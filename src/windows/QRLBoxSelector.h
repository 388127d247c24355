#pragma once

#include "QRLObserver.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <memory>

class QComboBox;
class QRLBox;
Q_MOC_INCLUDE("QRLBox.h")

// Lets the user choose one of their boxes (qrl_app()->boxes()) in a combo box, and keeps the
// choices in step with the list: boxes added, removed and renamed. The chosen box stays chosen
// while it is in the list; with no boxes nothing is chosen. Panes bind to key paths below
// `selected_box` ("selected_box.ssh_tunnels.enabled"). Main thread.
class QRLBoxSelector : public QObject, public QRLObserver
{
    Q_OBJECT
    // None while there are no boxes.
    Q_PROPERTY(QRLBox *selected_box READ selected_box NOTIFY selected_box_changed)
    Q_PROPERTY(int count READ count NOTIFY count_changed)

public:
    // The combo box is filled here; its items are this selector's.
    explicit QRLBoxSelector(QComboBox *combo, QObject *parent = nullptr);
    ~QRLBoxSelector() override;

    QRLBox *selected_box() const { return m_selected.get(); }
    void select_box(const QRLBox *box);
    int count() const { return int(m_boxes.size()); }

Q_SIGNALS:
    void selected_box_changed();
    void count_changed();

private:
    void boxes_did_change();
    void rebuild();
    void choose(int index);
    void rename(const QRLBox *box);
    static QString title_of(const QRLBox &box);

    QPointer<QComboBox> m_combo;
    // Shares of the listed boxes: a box stays valid while it is offered.
    QList<std::shared_ptr<QRLBox>> m_boxes;
    std::shared_ptr<QRLBox> m_selected;
};
