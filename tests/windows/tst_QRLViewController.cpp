/*
 * Checks that a controller builds its view once, on demand, and that the view's lifetime and
 * window are tracked correctly. Screen counts its load_view() calls, so a second build would show
 * up.
 */
#include "QRLTestMain.h"
#include "QRLViewController.h"

#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

class Screen : public QRLViewController
{
public:
    int loads = 0;

protected:
    QWidget *load_view() override
    {
        ++loads;
        return new QLabel(QStringLiteral("screen"));
    }
};

// The window lookup of a screen, and its view built once on first use.
class tst_QRLViewController : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void window_is_none_until_the_view_is_in_one()
    {
        Screen screen;
        QVERIFY(!screen.is_view_loaded());
        QCOMPARE(screen.window(), nullptr);
        QVERIFY(screen.is_view_loaded()); // asking built the view
        QCOMPARE(screen.loads, 1);

        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        // The layout makes the view a child of window. As window is declared after screen, it is
        // destroyed first and takes the view with it.
        layout->addWidget(screen.view());
        QCOMPARE(screen.window(), &window);
        QCOMPARE(screen.loads, 1);
    }

    void a_view_never_shown_goes_with_its_controller()
    {
        // QPointer turns null when its widget is deleted, which makes the deletion visible after
        // the scope ends.
        QPointer<QWidget> view;
        {
            Screen screen;
            view = screen.view();
        }
        QVERIFY(!view);
    }
};

QRL_TEST_MAIN(tst_QRLViewController)
#include "tst_QRLViewController.moc"
