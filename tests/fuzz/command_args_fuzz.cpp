// The argument checks of the command table and the record readers behind them, fed every row with
// the same arguments (a JSON text, or raw bytes when it is not one).
//
// Whatever the arguments: the check answers an argument error that is valid UTF-8 and short, or
// lets every reader of the row's declared keys run without throwing; and a row run through the
// real dispatch answers exactly once with a value that can be written as JSON. The dispatch runs
// only rows whose bodies change nothing without registered state: the unbuilt commands, which
// answer at once, and the bodies that read their arguments before they ask for state that this
// fake application does not have.
#include <optional>
#include <string>

#include "core/text/json.h"
#include "core/text/text.h"
#include "shell/fake_app.h"
#include "src/app/command_table.h"
#include "src/brand/desktop_brand.h"
#include "src/organizer/organizer_commands.h"
#include "src/service/community_plugins.h"
#include "src/service/startup_diagnostics.h"
#include "src/system/keep_awake.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using commands::ArgType;
using tavrelin_core::Json;

// An argument error goes back to the page whole: it must be text JSON can carry, and short
// whatever the value it complains about (the row's name and key, and a reason cut at 512 bytes).
constexpr std::size_t kLongestError = 1024;

void expect_shown(std::string const& error) {
    FUZZ_EXPECT(!error.empty());
    FUZZ_EXPECT(error.size() <= kLongestError);
    FUZZ_EXPECT(tavrelin_core::is_valid_utf8(error));
}

// Every reader of a declared key, as the bodies call them, once the check has passed.
void read_declared(commands::CommandEntry const& entry, Json const& args, shell::App& app) {
    shell::Caller caller{std::string(shell::kMainLabel), "tavrelin://localhost", std::string(shell::kMainLabel)};
    commands::CommandContext context(entry, args, caller, app);
    for (auto const& arg : entry.args) {
        switch (arg.type) {
            case ArgType::Text: (void)context.text(arg.key); break;
            case ArgType::Bool: (void)context.boolean(arg.key); break;
            case ArgType::OptionalU64: (void)context.optional_u64(arg.key); break;
            case ArgType::ByteArray: (void)context.byte_array(arg.key); break;
            case ArgType::Object: (void)context.object(arg.key); break;
            case ArgType::OptionalObject: (void)context.optional_object(arg.key); break;
            case ArgType::ObjectOrArray: (void)context.object_or_array(arg.key); break;
        }
    }
    FUZZ_EXPECT(context.undeclared_reads().empty());

    // The record readers of the rows that take records, and the checks of the texts that name things.
    if (entry.name == "record_startup_event") {
        auto event = startup_diagnostics::read_startup_event(context.object_or_array("event"));
        if (!event) expect_shown(context.invalid_arg("event", event.error()));
    } else if (entry.name == "set_desktop_brand") {
        if (auto const* brand = context.optional_object("brand")) {
            auto policy = desktop_brand::read_brand_policy(*brand);
            if (!policy) expect_shown(context.invalid_arg("brand", policy.error()));
        }
    } else if (entry.name == "manage_community_plugin") {
        (void)community_plugins::check_action(context.text("action"));
        if (auto package = community_plugins::package_spec(context.text("packageName"))) {
            FUZZ_EXPECT(!package->empty() && package->size() <= community_plugins::kMaxPackageBytes);
            FUZZ_EXPECT(!package->starts_with('-'));
        }
    } else if (entry.name == "undo_file_organization") {
        auto const& id = context.text("journalId");
        if (organizer_commands::valid_journal_id(id)) {
            FUZZ_EXPECT(id.size() == 36);
            FUZZ_EXPECT(id.find('/') == std::string::npos && id.find('.') == std::string::npos);
        }
    }
}

struct Recorded {
    int answers = 0;
    std::optional<shell::Reply> reply;
};

class RecordingSink final : public shell::ReplySink {
public:
    explicit RecordingSink(Recorded& into) : m_into(into) {}
    void deliver(shell::Reply reply) override {
        ++m_into.answers;
        m_into.reply = std::move(reply);
    }

private:
    Recorded& m_into;
};

bool dispatched_here(commands::CommandEntry const& entry) {
    return entry.body == commands::not_available || entry.body == startup_diagnostics::record_startup_event ||
           entry.body == community_plugins::manage_community_plugin || entry.body == keep_awake::set_keep_awake;
}

void dispatch(commands::CommandEntry const& entry, shell::Payload const& payload, shell::FakeApp& app) {
    Recorded recorded;
    shell::Invocation invocation{
        .name = std::string(entry.name),
        .args = payload,
        .caller = {std::string(shell::kMainLabel), "tavrelin://localhost", std::string(shell::kMainLabel)},
        .app = &app,
        .reply = shell::ReplyHandle(std::make_unique<RecordingSink>(recorded)),
    };
    commands::dispatch_entry(entry, invocation);
    app.manual_executor()->run_all();
    FUZZ_EXPECT(recorded.answers == 1);
    auto const& reply = *recorded.reply;
    if (reply.kind == shell::Reply::Kind::Bytes) return;
    (void)tavrelin_core::to_json_text(reply.value);  // throws on text JSON cannot carry
    // No body throws or ends without an answer; a refused argument is the check's error, whole.
    if (reply.kind == shell::Reply::Kind::Error && reply.value.is_string()) {
        auto const& text = reply.value.get_ref<std::string const&>();
        FUZZ_EXPECT(!text.starts_with("internal error"));
        if (text.starts_with("invalid args")) expect_shown(text);
    }
}

}  // namespace

TAVRELIN_FUZZ_TARGET {
    static shell::FakeApp app;
    auto input = fuzz_check::text(data, size);
    shell::Payload payload;
    if (auto json = tavrelin_core::parse_json(input)) payload = std::move(*json);
    else payload = shell::Bytes(data, data + size);

    for (auto const& entry : commands::table()) {
        auto error = commands::check_args(entry, payload);
        if (error) {
            expect_shown(*error);
        } else if (auto const* args = std::get_if<Json>(&payload)) {
            read_declared(entry, *args, app);
        }
        if (dispatched_here(entry)) dispatch(entry, payload, app);
    }
    return 0;
}
