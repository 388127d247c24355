/*
 * Mirrors the application's box list in a combo box and tracks which box is chosen. A change of
 * the list leads to rebuild(), which refills the combo and settles the choice, while a pick by the
 * user arrives through currentIndexChanged. Both end in choose(), the one place that replaces the
 * selected box and announces it.
 */
#include "QRLBoxSelector.h"

#include "QRLApp.h"
#include "QRLBox.h"
#include "QRLBoxCollection.h"
#include "QRLKernel.h"

#include <QComboBox>
#include <QSignalBlocker>

QRLBoxSelector::QRLBoxSelector(QComboBox *combo, QObject *parent) : QObject(parent), m_combo(combo)
{
    connect(combo, &QComboBox::currentIndexChanged, this, &QRLBoxSelector::choose);
    QRLBoxCollection *boxes = qrl_app() ? qrl_app()->boxes() : nullptr;
    if (boxes)
        observe(boxes, QStringLiteral("content"),
                [this](const QVariant &, const QRLChange &) { boxes_did_change(); });
    rebuild();
}

QRLBoxSelector::~QRLBoxSelector()
{
    // Ends the observation while the members its callback uses still exist.
    stop_observing_all();
}

void QRLBoxSelector::boxes_did_change()
{
    if (is_main_thread()) {
        rebuild();
        return;
    }
    run_on_main([self = QPointer<QRLBoxSelector>(this)] {
        if (self)
            self->rebuild();
    });
}

QString QRLBoxSelector::title_of(const QRLBox &box)
{
    // An unnamed box whose id reads 7 is shown as "Box 7".
    return box.name().isEmpty() ? tr("Box %1").arg(box.id().toString()) : box.name();
}

void QRLBoxSelector::rebuild()
{
    // The name connections are made anew below. Left in place, they would pile up with each
    // rebuild. This runs before m_boxes is replaced, while its shares still keep the old boxes
    // alive.
    for (const std::shared_ptr<QRLBox> &box : std::as_const(m_boxes))
        disconnect(box.get(), nullptr, this, nullptr);
    QRLBoxCollection *collection = qrl_app() ? qrl_app()->boxes() : nullptr;
    const int old_count = count();
    m_boxes = collection ? collection->boxes() : QList<std::shared_ptr<QRLBox>>();
    if (!m_combo)
        return;
    // The first box is the fallback when the selected one is no longer listed; -1 means no choice.
    int chosen = m_boxes.isEmpty() ? -1 : 0;
    {
        // The choice is settled below, once: the combo's own changes while it is refilled are not
        // the user's.
        const QSignalBlocker blocker(m_combo);
        m_combo->clear();
        for (int i = 0; i < m_boxes.size(); ++i) {
            QRLBox *box = m_boxes.at(i).get();
            m_combo->addItem(title_of(*box));
            if (box == m_selected.get())
                chosen = i;
            connect(box, &QRLBox::name_changed, this, [this, box] { rename(box); });
        }
        m_combo->setCurrentIndex(chosen);
    }
    if (old_count != count())
        Q_EMIT count_changed();
    // Called directly because the combo's signals were blocked. If A is removed from A, B, C while
    // C is selected, chosen is 1 but the box is the same, so no selection change is announced.
    choose(chosen);
}

void QRLBoxSelector::rename(const QRLBox *box)
{
    for (int i = 0; i < m_boxes.size(); ++i) {
        if (m_boxes.at(i).get() == box && m_combo)
            m_combo->setItemText(i, title_of(*box));
    }
}

void QRLBoxSelector::choose(int index)
{
    // Index -1, or one outside the list, clears the selection.
    std::shared_ptr<QRLBox> box =
        index >= 0 && index < m_boxes.size() ? m_boxes.at(index) : nullptr;
    if (box == m_selected)
        return;
    // The previous box is released after its observers have moved on.
    std::shared_ptr<QRLBox> previous = std::exchange(m_selected, box);
    Q_EMIT selected_box_changed();
}

void QRLBoxSelector::select_box(const QRLBox *box)
{
    for (int i = 0; i < m_boxes.size(); ++i) {
        // Moving the combo's index reaches choose() through its signal. A box that is not listed
        // changes nothing.
        if (m_boxes.at(i).get() == box && m_combo)
            m_combo->setCurrentIndex(i);
    }
}
