#include "app/mainwindow.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOption>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

#include <memory>

namespace {

// One text of the form and the room its widget's style gives it.
struct TextRoom
{
    QString widget;
    QString text;
    QSize need; // the text's advance and line height in the widget's font
    QSize room; // where the style draws it
};

// A line edit draws its text inside its contents rectangle less its text
// margins and two more pixels on each side.
const int kLineEditSideMargin = 2;

QSize textSize(const QWidget* w, const QString& text)
{
    const QFontMetrics fm = w->fontMetrics();
    return QSize(fm.horizontalAdvance(text), fm.height());
}

QSize buttonRoom(QAbstractButton* b, QStyle::SubElement contents)
{
    QStyleOptionButton opt;
    opt.initFrom(b);
    opt.text = b->text();
    return b->style()->subElementRect(contents, &opt, b).size();
}

// The longest texts a line edit or a spin box must show: what it holds, and for
// the address field the longest address it can be given (after normalising,
// four octets of three digits), for a spin box its bounds.
QStringList editTexts(QWidget* w)
{
    if (auto* s = qobject_cast<QSpinBox*>(w)) {
        // As the box writes a value: no group separators.
        const auto shown = [s](int v) {
            return s->prefix() + s->locale().toString(v).remove(s->locale().groupSeparator()) + s->suffix();
        };
        return {s->text(), shown(s->minimum()), shown(s->maximum())};
    }
    auto* e = qobject_cast<QLineEdit*>(w);
    return {e->text(), QStringLiteral("255.255.255.255")};
}

// Every visible widget of the window that shows a text, with each of its texts.
QList<TextRoom> formTexts(QWidget* window)
{
    QList<TextRoom> out;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisible() || w->objectName().startsWith(QLatin1String("qt_")))
            continue;
        const QString name = w->objectName();
        if (auto* b = qobject_cast<QRadioButton*>(w)) {
            out << TextRoom{name, b->text(), textSize(b, b->text()), buttonRoom(b, QStyle::SE_RadioButtonContents)};
        } else if (auto* b = qobject_cast<QCheckBox*>(w)) {
            out << TextRoom{name, b->text(), textSize(b, b->text()), buttonRoom(b, QStyle::SE_CheckBoxContents)};
        } else if (auto* b = qobject_cast<QPushButton*>(w)) {
            if (!b->text().isEmpty())
                out << TextRoom{name, b->text(), textSize(b, b->text()), buttonRoom(b, QStyle::SE_PushButtonContents)};
        } else if (auto* l = qobject_cast<QLabel*>(w)) {
            out << TextRoom{name, l->text(), textSize(l, l->text()), l->contentsRect().size()};
        } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
            // The style places the title by its own width: it must end inside the box.
            QStyleOptionGroupBox opt;
            opt.initFrom(g);
            opt.text = g->title();
            opt.lineWidth = 1;
            opt.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
            opt.textAlignment = g->alignment();
            const QRect label = g->style()->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, g);
            out << TextRoom{name, g->title(), textSize(g, g->title()),
                            QSize(g->width() - label.left(), label.height())};
        } else if (auto* c = qobject_cast<QComboBox*>(w)) {
            QStyleOptionComboBox opt;
            opt.initFrom(c);
            const QRect field = c->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, c);
            for (int i = 0; i < c->count(); ++i)
                out << TextRoom{name, c->itemText(i), textSize(c, c->itemText(i)), field.size()};
        } else if (auto* s = qobject_cast<QSpinBox*>(w)) {
            QStyleOptionSpinBox opt;
            opt.initFrom(s);
            opt.frame = s->hasFrame();
            opt.subControls =
                QStyle::SC_SpinBoxEditField | QStyle::SC_SpinBoxFrame | QStyle::SC_SpinBoxUp | QStyle::SC_SpinBoxDown;
            const QRect field = s->style()->subControlRect(QStyle::CC_SpinBox, &opt, QStyle::SC_SpinBoxEditField, s);
            const QSize room = field.size() - QSize(2 * kLineEditSideMargin, 0);
            for (const QString& t : editTexts(s))
                out << TextRoom{name, t, textSize(s, t), room};
        } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
            QStyleOptionFrame opt;
            opt.initFrom(e);
            opt.rect = e->rect();
            opt.lineWidth = e->hasFrame() ? e->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, e) : 0;
            const QRect contents =
                e->style()->subElementRect(QStyle::SE_LineEditContents, &opt, e).marginsRemoved(e->textMargins());
            const QSize room = contents.size() - QSize(2 * kLineEditSideMargin, 0);
            for (const QString& t : editTexts(e))
                out << TextRoom{name, t, textSize(e, t), room};
        }
    }
    return out;
}

} // namespace

// The main window's form has fixed places and sizes, laid out for a narrow
// dialog font. Every text must show whole in the font the form really gets,
// in English and in Russian: the window is built as the program builds it, with
// the compiled translation installed for Russian.
class TestFormTexts : public QObject
{
    Q_OBJECT

private slots:
    void textsFit_data();
    void textsFit();
};

void TestFormTexts::textsFit_data()
{
    QTest::addColumn<bool>("russian");
    QTest::addColumn<int>("link");
    QTest::addColumn<QStringList>("widgets"); // the widgets with a text on show

    // The serial link shows the port and baud-rate lists, an IP link the address
    // field and the port box in their places; the rest is always on show.
    const QStringList common = {"groupBox",   "rbtCOMport", "rbtTCP_IP", "rbtUDP_IP", "groupBox_2",
                                "rbtRuvex3",  "rbtKX2",     "rbtKX3",    "lblNetAdr", "spbNetAdr",
                                "groupBox_3", "chbConnect", "pbQuit"};
    const QStringList serial = common + QStringList{"lblBaudrate", "cbxBaudRate"};
    const QStringList ip = common + QStringList{"leIPAddr", "spbIpPort"};
    QTest::newRow("English, serial link") << false << 0 << serial;
    QTest::newRow("English, TCP link") << false << 1 << ip;
    QTest::newRow("Russian, serial link") << true << 0 << serial;
    QTest::newRow("Russian, TCP link") << true << 1 << ip;
}

void TestFormTexts::textsFit()
{
    QFETCH(bool, russian);
    QFETCH(int, link);
    QFETCH(QStringList, widgets);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString savedDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));
    {
        QSettings ini(QStringLiteral("Omnipan.ini"), QSettings::IniFormat);
        ini.setValue(QStringLiteral("TypeConnect"), link);
    }

    QTranslator translator;
    if (russian) {
        QVERIFY(translator.load(QStringLiteral(":/omp_ru.qm")));
        QVERIFY(QCoreApplication::installTranslator(&translator));
    }
    std::unique_ptr<MainWindow> window(new MainWindow);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QCoreApplication::removeTranslator(&translator);
    QDir::setCurrent(savedDir);

    // The translation is really in place (or really absent).
    const QString kx2 = window->findChild<QRadioButton*>(QStringLiteral("rbtKX2"))->text();
    QCOMPARE(kx2, russian ? QString::fromUtf8("КРАВО-КХ2") : QStringLiteral("KRAVO-KX2"));

    const QList<TextRoom> texts = formTexts(window.get());
    QStringList checked;
    QStringList clipped;
    for (const TextRoom& t : texts) {
        if (!checked.contains(t.widget))
            checked << t.widget;
        QVERIFY2(!t.text.isEmpty(), qPrintable(t.widget));
        if (t.need.width() > t.room.width() || t.need.height() > t.room.height()) {
            clipped << QStringLiteral("%1 \"%2\" needs %3x%4, has %5x%6")
                           .arg(t.widget, t.text)
                           .arg(t.need.width())
                           .arg(t.need.height())
                           .arg(t.room.width())
                           .arg(t.room.height());
        }
    }
    // The port list holds whatever ports the machine has, perhaps none; its
    // names are checked when there are some.
    checked.removeAll(QStringLiteral("cbxCOM"));
    checked.sort();
    widgets.sort();
    QCOMPARE(checked, widgets);
    QVERIFY2(clipped.isEmpty(), qPrintable(QStringLiteral("font %1, %2 px: ")
                                               .arg(QFontInfo(window->centralWidget()->font()).family())
                                               .arg(QFontInfo(window->centralWidget()->font()).pixelSize()) +
                                           clipped.join(QStringLiteral("; "))));
}

QTEST_MAIN(TestFormTexts)
#include "tst_formtexts.moc"
