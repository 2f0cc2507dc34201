#include "panel/scrwidget.h"

#include <QImage>
#include <QtTest>

class TestScrWidget : public QObject
{
    Q_OBJECT

private slots:
    void picturesOpen_data();
    void picturesOpen();
};

void TestScrWidget::picturesOpen_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QSize>("size");
    QTest::newRow("Ruvex 3") << ":/images/ScreenR3.png" << QSize(740, 370);
    QTest::newRow("Ruvex 3 service") << ":/images/ScreenR3s.png" << QSize(740, 370);
    QTest::newRow("KX2, Cyrillic name") << QString::fromUtf8(":/images/Screen\u041a\u04252.png") << QSize(739, 373);
    QTest::newRow("KX3, capital extension") << ":/images/ScreenKX3.PNG" << QSize(739, 373);
    QTest::newRow("refresh icon") << ":/images/refresh.png" << QSize(24, 24);
}

void TestScrWidget::picturesOpen()
{
    QFETCH(QString, path);
    QFETCH(QSize, size);
    QImage img;
    QVERIFY2(img.load(path), qPrintable(path));
    QCOMPARE(img.size(), size);
}

QTEST_MAIN(TestScrWidget)
#include "tst_scrwidget.moc"
