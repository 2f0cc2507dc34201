// Times the panel widget's paint of one display frame.
//
//   paintbench [REPEATS]
//
// The frames: an empty display, the simulated instrument's menu and its process
// page (the typical screen of the demo), and a fully dark display. For each
// graphic model and frame kind it renders the whole widget (picture
// background, display, lamps) into an image REPEATS times (default 2000) after
// a warm-up, and prints the median, the fastest and the mean time per paint.
// Run it on a quiet machine; the figures are for comparing paints, not a test.

#include "panel/scrwidget.h"
#include "tools/devsim/simdevice.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QTextStream>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

namespace {

// The simulated instrument's screens, as the demo shows them: its menu, and
// its process page with values and a bar graph.
std::vector<uint8_t> instrumentFrame(bool processPage)
{
    SimDevice device(0, 1);
    if (processPage)
        device.keyPressed(SimDevice::KeyEnt, 0); // the cursor starts on the process page
    device.refreshDisplay(9000);
    return std::vector<uint8_t>(device.display(), device.display() + SimDevice::kDisplayBytes);
}

int darkPercent(const std::vector<uint8_t>& frame)
{
    int bits = 0;
    for (uint8_t b : frame)
        bits += __builtin_popcount(b);
    return bits * 100 / (ScrWidget::kBitmapBytes * 8);
}

struct Figures
{
    double median;
    double fastest;
    double mean;
};

// Microseconds per paint of the widget with its current frame.
Figures timePaints(ScrWidget& panel, int repeats)
{
    QImage target(panel.size(), QImage::Format_ARGB32_Premultiplied);
    for (int i = 0; i < 50; ++i)
        panel.render(&target);
    std::vector<double> us;
    us.reserve(size_t(repeats));
    QElapsedTimer timer;
    for (int i = 0; i < repeats; ++i) {
        timer.start();
        panel.render(&target);
        us.push_back(double(timer.nsecsElapsed()) / 1000.0);
    }
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us.front(), std::accumulate(us.begin(), us.end(), 0.0) / double(us.size())};
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    int repeats = 2000;
    if (app.arguments().size() > 2 || (app.arguments().size() == 2 && (repeats = app.arguments()[1].toInt()) < 1)) {
        QTextStream(stderr) << "usage: paintbench [REPEATS]\n";
        return 2;
    }

    QWidget host; // hidden: only render() paints the panel
    ScrWidget panel(&host);
    panel.resize(740, 373);
    uint8_t lamps[2] = {0x09, 0};

    const struct
    {
        const char* name;
        std::vector<uint8_t> frame;
    } kinds[] = {
        {"empty", std::vector<uint8_t>(ScrWidget::kBitmapBytes, 0x00)},
        {"menu", instrumentFrame(false)},
        {"typical", instrumentFrame(true)},
        {"full-dark", std::vector<uint8_t>(ScrWidget::kBitmapBytes, 0xFF)},
    };
    const struct
    {
        int type;
        const char* name;
    } models[] = {{0, "Ruvex 3"}, {2, "KRAVO-KX3"}};

    QTextStream out(stdout);
    out << "paint of the whole panel, microseconds per frame (" << repeats << " paints)\n";
    out << qSetFieldWidth(12) << Qt::left << "model"
        << "frame" << Qt::right << "dark %"
        << "median"
        << "fastest"
        << "mean" << qSetFieldWidth(0) << '\n';
    for (const auto& model : models) {
        panel.getDeviceType(model.type);
        for (const auto& kind : kinds) {
            std::vector<uint8_t> frame = kind.frame;
            panel.displayView(frame.data(), lamps);
            const Figures f = timePaints(panel, repeats);
            out << qSetFieldWidth(12) << Qt::left << model.name << kind.name << Qt::right << darkPercent(frame)
                << qSetRealNumberPrecision(1) << Qt::fixed << f.median << f.fastest << f.mean << qSetFieldWidth(0)
                << '\n';
        }
    }
    return 0;
}
