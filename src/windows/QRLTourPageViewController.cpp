/*
 * Shows one screen of a short tour, with texts and picture taken from a fixed table by page
 * number. The screens share a single form; the page number picks the table row and decides which
 * buttons are visible. Moving on or back asks the welcome window's controller for the neighbouring
 * page, while skipping and finishing both close the window through the application object.
 */
#include "QRLTourPageViewController.h"

#include "QRLApp.h"
#include "QRLImages.h"
#include "QRLWelcomeWindowController.h"
#include "ui_TourPageView.h"

#include <array>

namespace {

// One row of the tour table. The title and body hold untranslated source text, which load_view()
// translates when it builds the screen.
struct Page
{
    const char *view_name; // the screen's object name, as the welcome window reports it
    const char *picture;
    const char *title;
    const char *body;
};

// Row order is tour order, since the page number is the index. A row too many does not compile,
// but a row too few leaves null pointers in the last entry, so change PAGE_COUNT together with the
// table. The translation context must stay the class name, because tr() looks the texts up under
// it.
constexpr std::array<Page, QRLTourPageViewController::PAGE_COUNT> PAGES{{
    {"TourPartOneView", "tour-menu",
     QT_TRANSLATE_NOOP("QRLTourPageViewController", "Your boxes live in the tray"),
     QT_TRANSLATE_NOOP("QRLTourPageViewController",
                       "Click the Quarlo icon in the tray to see all your boxes. Each box has its "
                       "own menu: start, restart or shut it down, open a shell on it, or open its "
                       "web IDE already signed in. The icon is in colour while Quarlo is "
                       "connected.")},
    {"TourPartTwoView", "tour-ports",
     QT_TRANSLATE_NOOP("QRLTourPageViewController", "Your box's ports, on your machine"),
     QT_TRANSLATE_NOOP("QRLTourPageViewController",
                       "While a box runs, Quarlo forwards its ports to this computer over SSH: a "
                       "server on the box at port 8080 answers at localhost:8080 here. Switch "
                       "port forwarding on or off in the box's menu, and pick the ports in "
                       "Preferences.")},
    {"TourPartThreeView", "tour-folder",
     QT_TRANSLATE_NOOP("QRLTourPageViewController", "Your code, in ~/Quarlo"),
     QT_TRANSLATE_NOOP("QRLTourPageViewController",
                       "Each box gets a folder in ~/Quarlo that stays in two-way sync with its "
                       "workspace. Edit with your favourite local tools and the changes reach the "
                       "box within seconds. Choose Sync Now in the box's menu whenever you "
                       "like.")},
}};

void close_welcome_window()
{
    // Does nothing when there is no application object.
    if (QRLAppInterface *app = qrl_app())
        app->close_welcome_window();
}

} // namespace

// An out-of-range page is clamped, so -1 becomes 0 and 7 becomes 2, and the table lookup in
// load_view() stays within bounds. The window controller is neither owned nor checked for null, so
// it must outlive this object.
QRLTourPageViewController::QRLTourPageViewController(QRLWelcomeWindowController *window_controller,
                                                     int page)
    : m_window_controller(window_controller), m_page(qBound(0, page, PAGE_COUNT - 1))
{}

// Defined here, where the form type is complete, as the unique_ptr needs that to delete it.
QRLTourPageViewController::~QRLTourPageViewController() = default;

QWidget *QRLTourPageViewController::load_view()
{
    const Page &page = PAGES.at(size_t(m_page));
    auto *view = new QWidget;
    m_ui = std::make_unique<Ui::TourPageView>();
    m_ui->setupUi(view);
    // The form is the same for all pages, so the object name is what tells the screens apart.
    view->setObjectName(QLatin1String(page.view_name));
    m_ui->titleLabel->setText(tr(page.title));
    m_ui->bodyLabel->setText(tr(page.body));
    QRLImages::show_picture(m_ui->pictureLabel, QLatin1String(page.picture), QSize(320, 150));
    // Page 0 shows Skip Tour and Continue, page 1 adds Go Back, and page 2 shows Go Back and
    // Finish.
    m_ui->goBackButton->setVisible(m_page > 0);
    m_ui->skipTourButton->setVisible(!is_last());
    m_ui->continueButton->setVisible(!is_last());
    m_ui->finishButton->setVisible(is_last());
    connect(m_ui->goBackButton, &QAbstractButton::clicked, this,
            &QRLTourPageViewController::did_click_go_back_button);
    connect(m_ui->skipTourButton, &QAbstractButton::clicked, this,
            &QRLTourPageViewController::did_click_skip_tour_button);
    connect(m_ui->continueButton, &QAbstractButton::clicked, this,
            &QRLTourPageViewController::did_click_continue_button);
    connect(m_ui->finishButton, &QAbstractButton::clicked, this,
            &QRLTourPageViewController::did_click_finish_button);
    return view;
}

void QRLTourPageViewController::did_click_go_back_button()
{
    // The button is hidden on the first page, but the method is public, so the check also keeps a
    // direct call from asking for page -1.
    if (m_page > 0)
        m_window_controller->show_tour_page(m_page - 1);
}

void QRLTourPageViewController::did_click_continue_button()
{
    // Likewise keeps a direct call on the last page from asking for page 3, which does not exist.
    if (!is_last())
        m_window_controller->show_tour_page(m_page + 1);
}

void QRLTourPageViewController::did_click_skip_tour_button()
{
    close_welcome_window();
}

void QRLTourPageViewController::did_click_finish_button()
{
    close_welcome_window();
}
