/*
 * Shared fixture for INDI device tests: RecordingWriter keeps every request text a device writes,
 * and INDIDeviceFixture builds one device on that writer, with a group and helpers that make items
 * from "PROPERTY.ITEM" keys. Each helper call makes a new property, and kept holds it for the life
 * of the test. Tests then pass the items to the device object under test and read writer->texts()
 * and delegate to check its behaviour.
 */
#pragma once

#include "DriverKit.h"
#include "Settings.h"
#include "indi/INDIDevice.h"
#include "indi/INDIGroup.h"
#include "indi/INDIItem.h"
#include "indi/INDIProperty.h"
#include "indi/INDIWriter.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

/// Keeps every request a device writes.
class RecordingWriter : public INDIWriter {
public:
    // Guarded by a mutex because devices may write from threads other than the test's, such as a
    // focuser's leg thread.
    void write(const QString &text) override
    {
        std::lock_guard guard(lock_);
        texts_ << text;
    }
    QString host() const override { return QStringLiteral("example.org"); }
    // Returns a copy, so the caller reads a snapshot that later writes do not change.
    QStringList texts() const
    {
        std::lock_guard guard(lock_);
        return texts_;
    }
    void clear()
    {
        std::lock_guard guard(lock_);
        texts_.clear();
    }

private:
    mutable std::mutex lock_;
    QStringList texts_;
};

/// A device of a server, with the model objects its items need.
class INDIDeviceFixture : public ::testing::Test {
protected:
    // writer is declared before device, so it already exists when the device is built here on top
    // of it.
    explicit INDIDeviceFixture(const QString &name)
    {
        device = std::make_shared<INDIDevice>(writer, name);
        group = std::make_shared<INDIGroup>(device, QStringLiteral("Main Control"));
    }

    // Every call makes a new RW property: switch properties follow ONE_OF_MANY_RULE, and all
    // others are number properties.
    std::shared_ptr<INDIProperty> property(const QString &name, INDIState state, bool isSwitch = false)
    {
        std::shared_ptr<INDIProperty> made;
        if (isSwitch)
            made = std::make_shared<INDISwitchProperty>(group, name, state, INDIPermission::RW, INDIRule::ONE_OF_MANY_RULE);
        else
            made = std::make_shared<INDINumberProperty>(group, name, state, INDIPermission::RW);
        kept.push_back(made);
        return made;
    }
    // The key must contain a dot, because parts[1] is read without a check; min and max default to
    // 0, and the format is %g with a step of 1.
    std::shared_ptr<INDINumberItem> number(const QString &key, double value, double min = 0, double max = 0,
                                           INDIState state = INDIState::OK)
    {
        const auto parts = key.split(u'.');
        auto item = std::make_shared<INDINumberItem>(property(parts[0], state), parts[1], QStringLiteral("%g"), min, max, 1);
        item->setValue(value);
        return item;
    }
    std::shared_ptr<INDISwitchItem> switchItem(const QString &key, bool on)
    {
        const auto parts = key.split(u'.');
        auto item = std::make_shared<INDISwitchItem>(property(parts[0], INDIState::OK, true), parts[1]);
        item->setValue(on);
        return item;
    }
    // Text properties are always read-only and IDLE, as servers send DRIVER_INFO.
    std::shared_ptr<INDITextItem> text(const QString &key, const QString &value)
    {
        const auto parts = key.split(u'.');
        auto made = std::make_shared<INDITextProperty>(group, parts[0], INDIState::IDLE, INDIPermission::RO);
        kept.push_back(made);
        auto item = std::make_shared<INDITextItem>(made, parts[1]);
        item->setValue(value);
        return item;
    }

    testkit::ScopedSettings settings;
    std::shared_ptr<RecordingWriter> writer = std::make_shared<RecordingWriter>();
    std::shared_ptr<INDIDevice> device;
    std::shared_ptr<INDIGroup> group;
    // Keeps each property alive for the fixture's lifetime.
    std::vector<std::shared_ptr<INDIProperty>> kept;
    testkit::RecordingDelegate delegate;
};

