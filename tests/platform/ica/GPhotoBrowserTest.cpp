// The browser's bookkeeping of detected cameras, with the detection answered by the test and run
// when the test says so. The models are real libgphoto2 models; no camera is ever opened.
#include "platform/ica/GPhotoBrowser.h"

#include "EventLoop.h"
#include "QtPrinters.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

using testkit::runUntil;

namespace {

using Cameras = std::map<QString, QString>; // port -> model

const QString CANON = QStringLiteral("Canon EOS 80D");
const QString NIKON = QStringLiteral("Nikon DSC D850");
const QString PORT1 = QStringLiteral("usb:001,004");
const QString PORT2 = QStringLiteral("usb:001,005");

/// Detection answers, handed out one per detection on the browser's thread.
class Answers {
public:
    void push(std::optional<Cameras> answer)
    {
        std::lock_guard guard(lock_);
        answers_.push_back(std::move(answer));
    }
    std::optional<Cameras> next()
    {
        std::lock_guard guard(lock_);
        if (answers_.empty()) {
            ADD_FAILURE() << "a detection nobody asked for";
            return std::nullopt;
        }
        std::optional<Cameras> answer = std::move(answers_.front());
        answers_.pop_front();
        return answer;
    }

private:
    std::mutex lock_;
    std::deque<std::optional<Cameras>> answers_;
};

/// Keeps the reports as "+model on port" and "-model on port".
class Reports : public ICADeviceBrowserDelegate {
public:
    void deviceBrowserDidAddDevice(ICADeviceBrowser *, const std::shared_ptr<ICADevice> &device) override
    {
        lines << u'+' + device->description();
        present.push_back(device);
    }
    void deviceBrowserDidRemoveDevice(ICADeviceBrowser *, const std::shared_ptr<ICADevice> &device) override
    {
        // The device removed is the one that was reported added.
        const bool known = std::erase(present, device) == 1;
        lines << (known ? u'-' : u'?') + device->description();
    }

    QStringList lines;
    std::vector<std::shared_ptr<ICADevice>> present;
};

TEST(GPhotoBrowser, DetectedCamerasAreReportedAddedAndRemovedByPort)
{
    struct Step {
        std::optional<Cameras> detected; // none: detection failed
        QStringList reports;
    };
    struct Scenario {
        const char *what;
        std::vector<Step> steps;
    };
    const QString canon1 = CANON + " on " + PORT1;
    const QString nikon1 = NIKON + " on " + PORT1;
    const QString nikon2 = NIKON + " on " + PORT2;
    const Scenario scenarios[] = {
        {"a camera comes and goes", {{Cameras{}, {}}, {Cameras{{PORT1, CANON}}, {'+' + canon1}}, {Cameras{}, {'-' + canon1}}}},
        {"another model on the same port is another camera",
         {{Cameras{{PORT1, CANON}}, {'+' + canon1}}, {Cameras{{PORT1, NIKON}}, {'-' + canon1, '+' + nikon1}}}},
        {"a failed detection changes nothing",
         {{Cameras{{PORT1, CANON}}, {'+' + canon1}},
          {std::nullopt, {}},
          {Cameras{{PORT1, CANON}, {PORT2, NIKON}}, {'+' + nikon2}}}},
        {"two cameras come and go each on its own",
         {{Cameras{{PORT1, CANON}, {PORT2, NIKON}}, {'+' + canon1, '+' + nikon2}},
          {Cameras{{PORT2, NIKON}}, {'-' + canon1}},
          {Cameras{{PORT1, CANON}, {PORT2, NIKON}}, {'+' + canon1}},
          {Cameras{}, {'-' + canon1, '-' + nikon2}}}},
    };
    for (const Scenario &scenario : scenarios) {
        Answers answers;
        Reports reports;
        GPhotoBrowser browser([&answers] { return answers.next(); });
        browser.setDelegate(&reports);
        browser.start();

        QStringList expected;
        Cameras last;
        for (const Step &step : scenario.steps) {
            answers.push(step.detected);
            browser.detectNow();
            expected << step.reports;
            last = step.detected.value_or(last);
        }
        // Reports keep the order of the detections: once this one's is in, every earlier one's is too.
        last[QStringLiteral("usb:009,009")] = CANON;
        answers.push(last);
        browser.detectNow();
        expected << '+' + CANON + " on usb:009,009";

        EXPECT_TRUE(runUntil([&] { return reports.lines.size() >= expected.size(); }, std::chrono::seconds(60))) << scenario.what;
        EXPECT_EQ(reports.lines, expected) << scenario.what;
    }
}

} // namespace
