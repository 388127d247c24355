#pragma once

// QRL_TEST_MAIN(TestClass): like QTEST_MAIN, but first gives the test a private HOME and XDG
// directories in a temporary folder, so no test reads or writes the developer's own files.

#include <QApplication>
#include <QTemporaryDir>
#include <QTest>

namespace QRLTest {
// Points HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME and XDG_STATE_HOME into dir.
void use_private_home(const QString &dir);
// The private HOME of this test run.
QString home();
} // namespace QRLTest

#define QRL_TEST_MAIN(TestObject)                                                                  \
    int main(int argc, char *argv[])                                                               \
    {                                                                                              \
        QTemporaryDir qrl_test_home_dir;                                                           \
        QRLTest::use_private_home(qrl_test_home_dir.path());                                       \
        QApplication app(argc, argv);                                                              \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                   \
        TestObject tc;                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }
