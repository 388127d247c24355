/*
 * Runs a settings pane that edits the port forwards of one box at a time. Building the view
 * creates the box selector, and its change signal leads to selected_box_did_change, which points
 * the status connection, the table model and the auto-forward check box at the new choice. Edits
 * go the other way through ssh_tunnels(), which looks up the chosen box again on each call. The
 * table shows m_sorted over m_model, so a table row has to be mapped to its source row before it
 * is used on the tunnels.
 */
#include "QRLTunnelingPreferencesViewController.h"

#include "QRLAPI.h"
#include "QRLApp.h"
#include "QRLBinding.h"
#include "QRLBox.h"
#include "QRLBoxCollection.h"
#include "QRLBoxSSHTunnels.h"
#include "QRLBoxSelector.h"
#include "QRLPreferences.h"
#include "QRLSSHTunnel.h"
#include "QRLTunnelTableModel.h"
#include "ui_TunnelingPreferencesView.h"

#include <QHeaderView>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QSortFilterProxyModel>
#include <QSpinBox>
#include <QStyledItemDelegate>
#include <algorithm>

namespace {

// Local ports are typed into a box that takes whole numbers from 1 to 65535 only.
class PortItemDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                          const QModelIndex &index) const override
    {
        if (index.column() != QRLTunnelTableModel::LocalPortColumn)
            return QStyledItemDelegate::createEditor(parent, option, index);
        // A spin box holds a QLineEdit as its child, which is what add() looks for to select the
        // port text.
        auto *editor = new QSpinBox(parent);
        editor->setObjectName(QStringLiteral("portSpinBox"));
        // The spin box also clamps what it is given: a model value of 0 would appear as 1.
        editor->setRange(1, 65535);
        editor->setButtonSymbols(QAbstractSpinBox::NoButtons);
        editor->setFrame(false);
        return editor;
    }
};

} // namespace

QRLTunnelingPreferencesViewController::QRLTunnelingPreferencesViewController(QObject *parent)
    : QRLViewController(parent), m_model(new QRLTunnelTableModel(this)),
      m_sorted(new QSortFilterProxyModel(this))
{
    set_title(tr("Port Forwarding"));
    m_sorted->setSourceModel(m_model);
    // Ports sort as numbers.
    m_sorted->setSortRole(Qt::EditRole);
    // Rows move as soon as their data changes: with ports 3000 and 8080 in ascending order,
    // editing 3000 into 9000 puts that row last.
    m_sorted->setDynamicSortFilter(true);
}

// is_view_loaded() has to be asked as well as m_ui, because m_ui keeps plain pointers to the
// widgets and stays set when the window has already deleted them.
QRLTunnelingPreferencesViewController::~QRLTunnelingPreferencesViewController()
{
    // The view (and the table over the models) may outlive this controller in its window.
    if (is_view_loaded() && m_ui)
        m_ui->localTunnelsTableView->setModel(nullptr);
}

Ui::TunnelingPreferencesView *QRLTunnelingPreferencesViewController::ui()
{
    // Building the view is what fills m_ui, so it has to come before the read.
    view();
    return m_ui.get();
}

QRLBoxSelector *QRLTunnelingPreferencesViewController::box_selector()
{
    view();
    return m_selector;
}

QTableView *QRLTunnelingPreferencesViewController::local_tunnels_table_view()
{
    return ui() ? ui()->localTunnelsTableView : nullptr;
}

QRLTunnelTableModel *QRLTunnelingPreferencesViewController::local_tunnels_model()
{
    // The rows follow the box chosen in the view.
    view();
    return m_model;
}

QSortFilterProxyModel *QRLTunnelingPreferencesViewController::local_tunnels_array_controller()
{
    view();
    return m_sorted;
}

QRLBox *QRLTunnelingPreferencesViewController::selected_box() const
{
    // Unlike the accessors above, this does not build the view: the selector, and with it the
    // choice, is null until something else has.
    return m_selector ? m_selector->selected_box() : nullptr;
}

QRLBoxSSHTunnels *QRLTunnelingPreferencesViewController::ssh_tunnels() const
{
    const QRLBox *box = selected_box();
    return box ? qrl_configuration(box->ssh_tunnels()) : nullptr;
}

bool QRLTunnelingPreferencesViewController::share_forwarded_ports() const
{
    return QRLPreferences::is_on(QRLPreferences::ShareForwardedPorts);
}

void QRLTunnelingPreferencesViewController::set_share_forwarded_ports(bool share)
{
    // Compared before the write, since afterwards the two would be equal. An unchanged value still
    // emits the signal and only skips the restarts.
    const bool changed = share != share_forwarded_ports();
    if (changed)
        QRLPreferences::set_value(QRLPreferences::ShareForwardedPorts, share);
    Q_EMIT share_forwarded_ports_changed();
    if (!changed)
        return;
    // The option is on the client's command line: running clients start again with it.
    const QRLBoxCollection *boxes = qrl_app() ? qrl_app()->boxes() : nullptr;
    if (!boxes)
        return;
    // The preference is not tied to one box, so this goes through the whole collection and not
    // just the chosen box. The new value is already stored when the tunnels are told.
    for (const std::shared_ptr<QRLBox> &box : boxes->boxes()) {
        if (auto *tunnels = qrl_configuration(box->ssh_tunnels()))
            tunnels->settings_did_change();
    }
}

// Code that runs from here must use m_ui and m_selector directly. The base class stores the view
// only after this returns, so ui(), box_selector() or another accessor that calls view() would
// start load_view again without end.
QWidget *QRLTunnelingPreferencesViewController::load_view()
{
    auto *view = new QWidget;
    m_ui = std::make_unique<Ui::TunnelingPreferencesView>();
    m_ui->setupUi(view);
    Ui::TunnelingPreferencesView *ui = m_ui.get();
    ui->tabWidget->widget(0)->setProperty("identifier", TAB_LOCAL_PORT_FORWARDING);

    m_selector = new QRLBoxSelector(ui->boxComboBox, this);
    connect(m_selector, &QRLBoxSelector::selected_box_changed, this,
            &QRLTunnelingPreferencesViewController::selected_box_did_change);
    connect(m_selector, &QRLBoxSelector::count_changed, this,
            &QRLTunnelingPreferencesViewController::update_page);

    QTableView *table = ui->localTunnelsTableView;
    // Setting the model gives the table a new selection model, so this must come before the
    // connections to selectionModel() below.
    table->setModel(m_sorted);
    // The table does not take ownership of a delegate; being its child is what gets this one
    // deleted.
    table->setItemDelegate(new PortItemDelegate(table));
    table->sortByColumn(QRLTunnelTableModel::LocalPortColumn, Qt::AscendingOrder);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    table->horizontalHeader()->setStretchLastSection(true);

    // The chosen box's switch; its client's state follows the box's forwarding status
    // (selected_box_did_change).
    const QString tunnels = QStringLiteral("selected_box.ssh_tunnels");
    QRLBinding::service_switch(ui->enabledCheckBox, this, tunnels);

    QRLBinding::enabled(ui->addButton, this, tunnels);
    connect(ui->addButton, &QAbstractButton::clicked, this,
            &QRLTunnelingPreferencesViewController::add);
    const auto update_remove = [this] {
        m_ui->removeButton->setEnabled(
            ssh_tunnels() && m_ui->localTunnelsTableView->selectionModel()->hasSelection());
    };
    connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this, update_remove);
    // A reset clears the selection without a selectionChanged signal, so the button has to follow
    // the model as well.
    connect(m_sorted, &QAbstractItemModel::modelReset, this, update_remove);
    connect(m_sorted, &QAbstractItemModel::rowsRemoved, this, update_remove);
    connect(ui->removeButton, &QAbstractButton::clicked, this,
            &QRLTunnelingPreferencesViewController::remove);
    update_remove();

    QRLBinding::checked(ui->shareCheckBox, this, QStringLiteral("share_forwarded_ports"));
    connect(ui->autoForwardCheckBox, &QAbstractButton::toggled, this, [this](bool on) {
        if (QRLBoxSSHTunnels *tunnels = ssh_tunnels())
            tunnels->set_auto_forward(on);
    });

    // Signed out or without boxes: say so instead of an empty form.
    if (QRLAPI *api = qrl_app() ? qrl_app()->api() : nullptr) {
        QRLBinding::bind(ui->emptyLabel, api, QStringLiteral("signed_in"),
                         [this](const QVariant &) { update_page(); });
    }
    // Catches up with a box the selector may have chosen while it was being made, before its
    // signals were connected.
    selected_box_did_change();
    return view;
}

void QRLTunnelingPreferencesViewController::update_page()
{
    if (!m_ui || !m_selector)
        return;
    const QRLAPI *api = qrl_app() ? qrl_app()->api() : nullptr;
    m_ui->emptyLabel->setText(
        api && api->signed_in() ? tr("You have no boxes yet. Once you have one, its ports can be "
                                     "forwarded to this computer here.")
                                : tr("Sign in to Quarlo to forward the ports of your boxes to this "
                                     "computer."));
    // The number of boxes alone picks the page; being signed in only changes the wording on the
    // empty one.
    m_ui->pagesStackedWidget->setCurrentWidget(m_selector->count() > 0 ? m_ui->boxPage
                                                                       : m_ui->emptyPage);
}

// Needs m_ui. The status signal can only lead here after the view is built, because there is no
// selected box before that.
void QRLTunnelingPreferencesViewController::update_state()
{
    const QRLBox *box = selected_box();
    const QRLBoxTunnelsService *tunnels = box ? box->ssh_tunnels() : nullptr;
    const QRLTunnelStatus status = tunnels ? tunnels->status() : QRLTunnelStatus();
    QRLBinding::show_state(m_ui->stateLabel, m_ui->stateImageLabel,
                           tunnels ? status.description() : QString(),
                           tunnels ? status.image() : QString());
}

void QRLTunnelingPreferencesViewController::selected_box_did_change()
{
    // The former box is let go first. Otherwise going from one box to another and back would leave
    // two connections to the first, and a box no longer shown would still refresh the state line.
    disconnect(m_status_connection);
    const QRLBox *box = selected_box();
    if (QRLBoxTunnelsService *tunnels = box ? box->ssh_tunnels() : nullptr)
        m_status_connection = connect(tunnels, &QRLBoxTunnelsService::status_changed, this,
                                      &QRLTunnelingPreferencesViewController::update_state);
    if (m_ui)
        update_state();
    m_model->set_ssh_tunnels(ssh_tunnels());
    if (m_ui) {
        // Without the blocker, showing the new box's setting would run the toggled handler and
        // write the value back into that box's tunnels.
        const QSignalBlocker quiet(m_ui->autoForwardCheckBox);
        m_ui->autoForwardCheckBox->setEnabled(ssh_tunnels() != nullptr);
        m_ui->autoForwardCheckBox->setChecked(ssh_tunnels() && ssh_tunnels()->auto_forward());
    }
    update_page();
    // Emitted last, so that listeners find the model and the widgets already on the new box.
    Q_EMIT selected_box_changed();
}

void QRLTunnelingPreferencesViewController::add()
{
    QRLBoxSSHTunnels *tunnels = ssh_tunnels();
    QTableView *table = local_tunnels_table_view();
    if (!tunnels || !table)
        return;
    auto *tunnel = new QRLSSHTunnel();
    // The index is the current count, which appends: with two tunnels the new one goes in at 2.
    tunnels->insert_tunnel(int(tunnels->local_tunnels().size()), tunnel);
    // The new row is where the sorting put it, not necessarily the last one.
    const QModelIndex sorted = m_sorted->mapFromSource(m_model->index(m_model->row_of(tunnel), 0));
    if (!sorted.isValid())
        return;
    table->setCurrentIndex(sorted);
    table->scrollTo(sorted);
    table->edit(sorted);
    // While a cell is being edited, indexWidget gives its open editor.
    if (QWidget *editor = table->indexWidget(sorted)) {
        if (auto *field = editor->findChild<QLineEdit *>())
            field->selectAll();
    }
}

void QRLTunnelingPreferencesViewController::remove()
{
    QRLBoxSSHTunnels *tunnels = ssh_tunnels();
    QTableView *table = local_tunnels_table_view();
    if (!tunnels || !table)
        return;
    QList<int> rows;
    // All rows are mapped before the first removal, because each removal changes the sorted rows
    // these indexes refer to. With source rows 1 and 3, removing 3 first leaves 1 in place; the
    // other way round, 3 would have become 2.
    for (const QModelIndex &selected : table->selectionModel()->selectedRows())
        rows.append(m_sorted->mapToSource(selected).row());
    // From the last row up, so that the earlier rows keep their positions.
    std::sort(rows.begin(), rows.end(), std::greater<int>());
    // std::unique only drops neighbours, so it relies on the sort above. A row listed twice would
    // take the next tunnel with it.
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    for (int row : rows) {
        if (row < 0)
            continue;
        // Fetched before the removal, since afterwards this row belongs to another tunnel or to
        // none.
        QRLSSHTunnel *tunnel = m_model->tunnel_at(row);
        tunnels->remove_tunnel(row);
        if (tunnel)
            tunnel->deleteLater();
    }
}
