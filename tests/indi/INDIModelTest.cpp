/*
 * Tests the INDI model and the exact protocol text it produces. The Tree fixture builds device "D"
 * with one group "G" over a RecordingWriter, so whatever a device sends can be compared with
 * expected strings. The tests cover enumeration spellings, the defaults of new items, back
 * references once their owners are gone, and device aliases before and after the settings are
 * initialised. They also check number formatting under a decimal-comma locale, the exact
 * def/set/del/new vector texts, and a round trip through INDIParser that strips characters XML
 * forbids.
 */
#include "indi/INDIDevice.h"
#include "indi/INDIEnums.h"
#include "indi/INDIGroup.h"
#include "indi/INDIItem.h"
#include "indi/INDIParser.h"
#include "indi/INDIProperty.h"
#include "indi/INDIWriter.h"
#include "indi/INDIXML.h"
#include "support/Defaults.h"

#include "MemorySource.h"
#include "Settings.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <clocale>
#include <cmath>
#include <limits>

namespace {

// Stands in for the connection: each text a device writes is kept in order, and the host is fixed
// at construction so alias and locality tests can choose it.
class RecordingWriter : public INDIWriter {
public:
    explicit RecordingWriter(QString host = QStringLiteral("localhost")) : host_(std::move(host)) {}
    void write(const QString &text) override { texts.append(text); }
    QString host() const override { return host_; }
    // Every write in order; tests compare the whole list and clear it between phases.
    QStringList texts;

private:
    QString host_;
};

// Each member initialiser uses the one above it, so declaration order matters: the writer must
// exist before the device, and the device before the group.
struct Tree {
    std::shared_ptr<RecordingWriter> writer = std::make_shared<RecordingWriter>();
    std::shared_ptr<INDIDevice> device = std::make_shared<INDIDevice>(writer, QStringLiteral("D"));
    std::shared_ptr<INDIGroup> group = std::make_shared<INDIGroup>(device, QStringLiteral("G"));
    Tree() { device->groups().append(group); }

    // Construction gives the property its back reference to the group; appending puts it in the
    // group's list, and only listed properties appear in the device's defineProperties output.
    template <typename Property, typename... Arguments> std::shared_ptr<Property> add(Arguments &&...arguments)
    {
        auto property = std::make_shared<Property>(group, std::forward<Arguments>(arguments)...);
        group->properties().append(property);
        return property;
    }
    template <typename Item, typename... Arguments>
    std::shared_ptr<Item> item(const std::shared_ptr<INDIProperty> &property, Arguments &&...arguments)
    {
        auto item = std::make_shared<Item>(property, std::forward<Arguments>(arguments)...);
        property->items().append(item);
        return item;
    }
};

// Each enumerator must survive toText and the matching fromText unchanged; the spellings are
// case-sensitive, so "OK", "idle", "text", "RW" and "oneOfMany" all give nullopt.
TEST(INDIModel, EnumerationsConvertExactlyBothWays)
{
    for (auto state : {INDIState::IDLE, INDIState::OK, INDIState::BUSY, INDIState::ALERT})
        EXPECT_EQ(stateFromText(toText(state)), state);
    for (auto type : {INDIType::SWITCH, INDIType::TEXT, INDIType::NUMBER, INDIType::LIGHT, INDIType::BLOB})
        EXPECT_EQ(typeFromText(toText(type)), type);
    for (auto permission : {INDIPermission::RO, INDIPermission::WO, INDIPermission::RW})
        EXPECT_EQ(permissionFromText(toText(permission)), permission);
    for (auto rule : {INDIRule::ONE_OF_MANY_RULE, INDIRule::AT_MOST_ONE_RULE, INDIRule::ANY_OF_MANY_RULE})
        EXPECT_EQ(ruleFromText(toText(rule)), rule);
    EXPECT_EQ(toText(INDIState::OK), "Ok");
    EXPECT_EQ(toText(INDIRule::AT_MOST_ONE_RULE), "AtMostOne");
    EXPECT_EQ(stateFromText("idle"), std::nullopt);
    EXPECT_EQ(stateFromText("OK"), std::nullopt);
    EXPECT_EQ(typeFromText("text"), std::nullopt);
    EXPECT_EQ(permissionFromText("RW"), std::nullopt);
    EXPECT_EQ(ruleFromText("oneOfMany"), std::nullopt);
}

TEST(INDIModel, NewItemsHaveTheirKindsDefaults)
{
    Tree tree;
    auto info = tree.add<INDINumberProperty>("CCD_INFO", INDIState::IDLE, INDIPermission::RO);
    auto number = tree.item<INDINumberItem>(info, "CCD_MAX_X", "%4.0f", 0, 10000, 1);
    // The key is the property name, a dot, then the item name.
    EXPECT_EQ(number->key(), "CCD_INFO.CCD_MAX_X");
    EXPECT_EQ(number->value(), 0);
    EXPECT_EQ(number->property(), info);
    EXPECT_EQ(info->group(), tree.group);
    EXPECT_EQ(tree.group->device(), tree.device);

    auto blobs = tree.add<INDIBLOBProperty>("CCD1", INDIState::IDLE, INDIPermission::RO);
    auto blob = tree.item<INDIBLOBItem>(blobs, "CCD1");
    EXPECT_EQ(blob->format(), "");
    EXPECT_EQ(blob->size(), 0);
    EXPECT_FALSE(blob->downloading());
    EXPECT_EQ(blob->value(), std::nullopt);
    EXPECT_EQ(blob->valueText(), "");
    // These items get a parent but are never appended, so they only exercise the per-kind default
    // value texts.
    EXPECT_EQ(INDILightItem(blobs, "L").valueText(), "Idle");
    EXPECT_EQ(INDISwitchItem(blobs, "S").valueText(), "Off");
    EXPECT_EQ(INDITextItem(blobs, "T").valueText(), "");
    EXPECT_EQ(INDIItem(blobs, "U").valueText(), "Undefined");
    EXPECT_EQ(INDIProperty(tree.group, "U", INDIState::IDLE, INDIPermission::RO).typeName(), "Undefined");
}

// Back references must not keep parents alive: once the Tree and the local property go out of
// scope, the kept item and property see nullptr and still print.
TEST(INDIModel, BackReferencesOfRemovedObjectsAreNoneNotDangling)
{
    std::shared_ptr<INDIItem> kept;
    std::shared_ptr<INDIProperty> keptProperty;
    {
        Tree tree;
        auto property = tree.add<INDITextProperty>("P", INDIState::OK, INDIPermission::RW);
        kept = tree.item<INDITextItem>(property, "T");
        auto other = tree.add<INDISwitchProperty>("S", INDIState::OK, INDIPermission::RW, INDIRule::ONE_OF_MANY_RULE);
        keptProperty = other;
        // Removing the property drops the group's hold on it, so at block end only the local
        // variable held it; an owning back reference from the item would have kept it alive.
        tree.group->properties().removeAll(property);
    }
    EXPECT_EQ(kept->property(), nullptr);
    // With no property, its name is empty, giving ".T"; setVector likewise writes empty device and
    // group attributes.
    EXPECT_EQ(kept->key(), ".T");
    EXPECT_EQ(kept->oneElement(), "<oneText name='T'></oneText>\n");
    EXPECT_EQ(keptProperty->group(), nullptr);
    EXPECT_EQ(keptProperty->setVector(),
              "<setSwitchVector device='' name='S' group='' state='Ok' perm='rw' rule='OneOfMany'>\n</setSwitchVector>\n");
}

// Runs first in this program: the local host names are filled only by the settings' initialisation.
TEST(INDIModel, DeviceAliasFollowsTheLocalHostNamesOfItsCreation)
{
    // Precondition: no local host names yet, so a device made now is not local and its alias shows
    // the writer's host.
    ASSERT_TRUE(localHosts().isEmpty());
    const INDIDevice early(std::make_shared<RecordingWriter>("localhost"), "Mount");
    EXPECT_FALSE(early.isLocal());
    EXPECT_EQ(early.alias(), "Mount [localhost]");

    testkit::ScopedSettings settings;
    (void)defaults().initialize();
    ASSERT_TRUE(localHosts().contains("localhost"));
    const INDIDevice local(std::make_shared<RecordingWriter>("localhost"), "Mount");
    EXPECT_TRUE(local.isLocal());
    EXPECT_EQ(local.alias(), "Mount [local]");
    const INDIDevice remote(std::make_shared<RecordingWriter>("mount-pc"), "Mount");
    EXPECT_FALSE(remote.isLocal());
    EXPECT_EQ(remote.alias(), "Mount [mount-pc]");
    // Locality is decided when the device is created: the early device stays non-local even though
    // "localhost" is now known.
    EXPECT_FALSE(early.isLocal());
}

TEST(INDIMessages, NumberTextsAreCLocaleWithFifteenDigits)
{
    // A decimal comma in the process locale must not reach the protocol.
    ASSERT_NE(setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
    // numberText always keeps a fractional part (10000 becomes "10000.0"), while valueNumberText
    // drops it ("10000"). Both use up to fifteen significant digits: 1/3 gives fifteen threes, and
    // 0.00001 switches to "1e-05".
    const struct {
        double value;
        const char *numberText;
        const char *valueText;
    } cases[] = {
        {0, "0.0", "0"},
        {10000, "10000.0", "10000"},
        {-2, "-2.0", "-2"},
        {0.5, "0.5", "0.5"},
        {1.0 / 3, "0.333333333333333", "0.333333333333333"},
        {0.00001, "1e-05", "1e-05"},
        {1234567, "1234567.0", "1234567"},
        {12.25, "12.25", "12.25"},
        {std::numeric_limits<double>::quiet_NaN(), "nan", "nan"},
        {std::numeric_limits<double>::infinity(), "inf", "inf"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(numberText(c.value), c.numberText) << c.value;
        EXPECT_EQ(valueNumberText(c.value), c.valueText) << c.value;
    }
    // Restores the C locale so later tests format numbers normally; a failed EXPECT above does not
    // skip this line.
    setlocale(LC_NUMERIC, "C");
}

TEST(INDIMessages, DefinitionsAndUpdatesHaveTheExactTexts)
{
    Tree tree;
    auto power = tree.add<INDISwitchProperty>("P", INDIState::OK, INDIPermission::RW, INDIRule::ONE_OF_MANY_RULE, "Power");
    tree.item<INDISwitchItem>(power, "ON", "On")->setValue(true);
    tree.item<INDISwitchItem>(power, "OFF", "Off");
    // Attribute values use single quotes. Def elements carry labels and text content; set elements
    // carry only the name and the value.
    EXPECT_EQ(power->defVector(),
              "<defSwitchVector device='D' name='P' group='G' label='Power' state='Ok' perm='rw' rule='OneOfMany'>\n"
              "  <defSwitch name='ON' label='On'>On</defSwitch>\n"
              "  <defSwitch name='OFF' label='Off'>Off</defSwitch>\n"
              "</defSwitchVector>\n");
    EXPECT_EQ(power->setVector(),
              "<setSwitchVector device='D' name='P' group='G' label='Power' state='Ok' perm='rw' rule='OneOfMany'>\n"
              "  <oneSwitch name='ON'>On</oneSwitch>\n"
              "  <oneSwitch name='OFF'>Off</oneSwitch>\n"
              "</setSwitchVector>\n");
    EXPECT_EQ(power->delProperty(), "<delProperty device='D' name='P'/>\n");

    // Passing an empty label writes label='', while E below, made without one, has no label
    // attribute at all. Y's label shows the same rule at item level.
    auto numbers = tree.add<INDINumberProperty>("N", INDIState::BUSY, INDIPermission::RW, "");
    tree.item<INDINumberItem>(numbers, "X", "%6.2f", 0, 100, 0.5)->setValue(12.25);
    tree.item<INDINumberItem>(numbers, "Y", "%010.6m", -90, 90, 0, "Dec")->setValue(1234567);
    // Limits and step are printed with numberText ("0.0", "100.0"), and values with
    // valueNumberText ("12.25", "1234567").
    EXPECT_EQ(numbers->defVector(), "<defNumberVector device='D' name='N' group='G' label='' state='Busy' perm='rw'>\n"
                                    "  <defNumber name='X' format='%6.2f' min='0.0' max='100.0' step='0.5'>12.25</defNumber>\n"
                                    "  <defNumber name='Y' format='%010.6m' min='-90.0' max='90.0' step='0.0' "
                                    "label='Dec'>1234567</defNumber>\n"
                                    "</defNumberVector>\n");
    EXPECT_EQ(numbers->setVector(), "<setNumberVector device='D' name='N' group='G' label='' state='Busy' perm='rw'>\n"
                                    "  <oneNumber name='X'>12.25</oneNumber>\n"
                                    "  <oneNumber name='Y'>1234567</oneNumber>\n"
                                    "</setNumberVector>\n");

    auto empty = tree.add<INDITextProperty>("E", INDIState::IDLE, INDIPermission::RO);
    EXPECT_EQ(empty->defVector(), "<defTextVector device='D' name='E' group='G' state='Idle' perm='ro'>\n</defTextVector>\n");

    auto lights = tree.add<INDILightProperty>("L", INDIState::ALERT, INDIPermission::RO);
    tree.item<INDILightItem>(lights, "L")->setValue(INDIState::ALERT);
    EXPECT_EQ(lights->setVector(), "<setLightVector device='D' name='L' group='G' state='Alert' perm='ro'>\n"
                                   "  <oneLight name='L'>Alert</oneLight>\n</setLightVector>\n");

    auto blobs = tree.add<INDIBLOBProperty>("B", INDIState::IDLE, INDIPermission::RO);
    auto blob = tree.item<INDIBLOBItem>(blobs, "CCD1");
    blob->setValue(QStringLiteral("/tmp/payload"));
    // A BLOB element stays empty even after a value is set.
    EXPECT_EQ(blob->defElement(), "<defBLOB name='CCD1'></defBLOB>\n");
    EXPECT_EQ(blob->oneElement(), "<oneBLOB name='CCD1'></oneBLOB>\n");

    // defineProperties writes one defVector per property, in the order they were added;
    // updateProperty writes only that property's setVector.
    tree.device->defineProperties();
    EXPECT_EQ(tree.writer->texts, (QStringList{power->defVector(), numbers->defVector(), empty->defVector(), lights->defVector(),
                                               blobs->defVector()}));
    tree.writer->texts.clear();
    tree.device->updateProperty(*lights);
    EXPECT_EQ(tree.writer->texts, QStringList{lights->setVector()});
}

TEST(INDIMessages, RequestsGoOutWholeWithNumberTexts)
{
    Tree tree;
    // Requests have no newlines and use numberText for values, so 1500 goes out as "1500.0". An
    // empty list still gives an open and close tag.
    tree.device->newNumberVector("P", {{"X", 1500}});
    tree.device->newSwitchVector("S", {{"A", false}, {"B", true}});
    tree.device->newTextVector("T", {});
    EXPECT_EQ(tree.writer->texts,
              (QStringList{"<newNumberVector device='D' name='P'><oneNumber name='X'>1500.0</oneNumber></newNumberVector>",
                           "<newSwitchVector device='D' name='S'><oneSwitch name='A'>Off</oneSwitch>"
                           "<oneSwitch name='B'>On</oneSwitch></newSwitchVector>",
                           "<newTextVector device='D' name='T'></newTextVector>"}));
}

// What the writers escape, the parser reads back as it was.
class Collector : public INDIParserDelegate {
public:
    void parserDidStartStream() override {}
    // Records every start tag with its attributes, in order, for counting and checking below.
    void parserDidStartElement(const QString &name, const INDIAttributes &attributes) override
    {
        starts.append({name, attributes});
    }
    // All character data is joined, including whitespace between elements, so the layout of the
    // writers' newlines and indents becomes part of what the test checks.
    void parserFoundCharacters(const QString &text) override { text_ += text; }
    void parserDidEndElement(const QString &) override {}
    void parserDidFinishStream(const QString &reason) override { this->reason = reason; }
    QList<std::pair<QString, INDIAttributes>> starts;
    QString text_;
    QString reason;
};

// One string serves as device, group, property and item names, label and value. That way every
// attribute except state and perm must come back equal to the received text.
TEST(INDIMessages, TextsSurviveTheRoundTripThroughTheParserWithoutWhatXMLForbids)
{
    const struct {
        QString held;
        QString received;
    } cases[] = {
        {QStringLiteral("a&b<c>d'e\"f&amp;"), QStringLiteral("a&b<c>d'e\"f&amp;")},
        {QStringLiteral("Cam\u00e9ra caf\u00e9 \u00b0C \u20ac") + QString::fromUcs4(U"\U0001F52D", 1),
         QStringLiteral("Cam\u00e9ra caf\u00e9 \u00b0C \u20ac") + QString::fromUcs4(U"\U0001F52D", 1)},
        // NUL, ESC, other controls, U+FFFE and lone surrogates would make every peer's parser give up.
        {QStringLiteral("a") + QChar(0) +
             QStringLiteral("b\x1b[31mc\x7f"
                            "\x01"
                            "d\ufffe") +
             QChar(0xD800) + QStringLiteral("e") + QChar(0xDC00),
         QStringLiteral("ab[31mc\x7f"
                        "de")},
    };
    // The cases: markup characters, including a literal "&amp;", come back as written; accented
    // letters and a character beyond the BMP pass unchanged. In the third, NUL, ESC, 0x01, U+FFFE
    // and both lone surrogates are removed while DEL is kept.
    for (const auto &c : cases) {
        const QString &held = c.held;
        auto writer = std::make_shared<RecordingWriter>();
        auto device = std::make_shared<INDIDevice>(writer, held);
        auto group = std::make_shared<INDIGroup>(device, held);
        device->groups().append(group);
        auto property = std::make_shared<INDITextProperty>(group, held, INDIState::OK, INDIPermission::RW, held);
        group->properties().append(property);
        auto item = std::make_shared<INDITextItem>(property, held, held);
        item->setValue(held);
        property->items().append(item);
        device->newTextVector(held, {{held, held}});

        // The seven start tags are defTextVector, defText, setTextVector, oneText, newTextVector,
        // oneText and delProperty.
        const QByteArray wire =
            (property->defVector() + property->setVector() + writer->texts.join(QString()) + property->delProperty()).toUtf8();
        INDIParser parser(testkit::memorySource(wire));
        auto collector = std::make_shared<Collector>();
        parser.parseWithDelegate(collector);
        // The wire has no enclosing document tag, so the parser reads every element and then
        // finishes with this reason.
        EXPECT_EQ(collector->reason, "no document tag found") << wire.constData();
        ASSERT_EQ(collector->starts.size(), 7);
        for (const auto &[name, attributes] : collector->starts) {
            for (const QString &value : attributes) {
                // "Ok" and "rw" are the state and perm attributes; every other attribute holds the
                // test string.
                if (value != "Ok" && value != "rw") {
                    EXPECT_EQ(value, c.received) << name.toStdString();
                }
            }
        }
        // Trimming removes only the outer whitespace, so the three values and the newlines and
        // indent between them must match exactly.
        EXPECT_EQ(collector->text_.trimmed(), c.received + "\n\n  " + c.received + "\n" + c.received);
    }
}

} // namespace
