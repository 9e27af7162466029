/*
 * Runs a whole-system story and forges the server replies it needs. World::start brings up the
 * driver, the server and an agent, then makes and mounts the view; the request, control and log
 * helpers work only on what it set up. World keeps its own model parsed from the same scenario
 * text the server gets, so expected oids, paths and stream records come from that model rather
 * than from the programs under test. Stream turns the model's objects into reply parts and notes
 * where each step ends, and script_reply puts such a text where the server picks it up.
 */
#include "testing/e2e/test/e2e_world_util.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/tbs/tbs_uuid.h"
#include "testing/fake_server/fake_scenario_file.h"
#include "testing/pipe_client.h"

namespace e2e_testing {

namespace {

// finished_log sleeps this long between reads, so its 150 tries give a log about 15 seconds to be
// finished.
constexpr auto k_try_pause = std::chrono::milliseconds(100);

}  // namespace

std::string attr_of(const std::string& document, const std::string& name) {
    // The leading blank and the opening quote are part of the key, so a search for id does not
    // stop at tx-id="2". The value comes back as written, with no entities decoded.
    const std::string key = " " + name + "=\"";
    const size_t at = document.find(key);
    if (at == std::string::npos) return "";
    const size_t end = document.find('"', at + key.size());
    return end == std::string::npos ? "" : document.substr(at + key.size(), end - at - key.size());
}

std::string log_line(const std::string& key, const std::string& value) {
    std::string line = key;
    // A key as wide as the column, or wider, still gets one blank before its value.
    line.resize(std::max<size_t>(KXA_ULOG_KEY_WIDTH + 1, key.size() + 1), ' ');
    return line + value + "\n";
}

std::string obj_of(const std::string& stat) {
    const size_t at = stat.find(" obj=");
    if (at == std::string::npos) return "";
    const size_t end = stat.find(' ', at + 1);
    // The 5 is the length of " obj=". In "a obj=12.3 b" the key is found at 1 and the next blank
    // at 10, so 4 characters from position 6 are taken: "12.3". With no blank after it the value
    // runs to the end.
    return stat.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
}

// Members are built in the order the class declares them: tag_ before view_root_, and harness_
// before storage_ and cache_, whose paths come from it. Moving those declarations would read
// members not yet built.
World::World(std::string view_uuid, std::string view_tag)
    : uuid_(std::move(view_uuid)),
      tag_(std::move(view_tag)),
      view_root_("/view/" + tag_),
      storage_(harness_.path("view")),
      cache_(harness_.path("cache")),
      model_(std::make_unique<orvel_testing::Fake_Scenario>()) {}

World::~World() {
    // A story that failed half-way still ends its agent.
    if (agent_ && agent_->running()) end_view();
}

std::string World::start(const std::string& scenario, const std::string& vob,
                         const std::vector<std::string>& server_args) {
    // Set before anything can fail, since the model lookups and view_path depend on it.
    vob_ = vob;
    if (std::string wrong = orvel_testing::load_fake_scenario_text(scenario, *model_); !wrong.empty())
        return "scenario: " + wrong;
    if (!harness_.start_with(scenario, server_args)) return "the driver or the fake server did not start";
    std::string response;
    agent_ = harness_.start_agent(storage_, harness_.mkview_request(uuid_, tag_, cache_), &response);
    // The agent's standard error is added because a failed start often explains itself only there.
    if (status(response) != "0") return "MkView: " + response + tavod_harness::slurp(storage_ + ".stderr");
    // Turned on before the mount, so that it already holds when the VOB appears in the view.
    if (std::string reply; !harness_.driver().ctl({"xstat-live", tag_, "on"}, &reply)) return "xstat-live: " + reply;
    response =
        request("<MountVob version=\"1\" tx-id=\"2\"><vob-tag mount-state=\"true\">" + vob_ + "</vob-tag></MountVob>");
    if (status(response) != "0") return "MountVob: " + response;
    return "";
}

bool World::restart_server(const std::string& scenario) {
    // Parsed into a fresh model, so a scenario that does not load leaves both the old model and
    // the running server as they were.
    auto model = std::make_unique<orvel_testing::Fake_Scenario>();
    if (!orvel_testing::load_fake_scenario_text(scenario, *model).empty()) return false;
    model_ = std::move(model);
    return harness_.restart_server(scenario);
}

bool World::add_to_server(const std::string& reply_dir, const std::string& statements) {
    // The model takes the statements first; if they do not apply, nothing is written for the
    // server.
    return orvel_testing::load_fake_scenario_text(statements, *model_).empty() &&
           script_reply(reply_dir, "scenario", statements);
}

std::string World::end_view() {
    if (!agent_ || !agent_->running()) return "";
    const std::string response = request("<EndView version=\"1\" tx-id=\"99\"/>");
    // The exit is waited for before either result is judged, so a refused EndView does not skip
    // it. A bad response is reported ahead of a bad exit status.
    const int exit_status = agent_->wait();
    if (status(response) != "0") return "EndView: " + response;
    if (exit_status != 0) return "the agent ended with " + std::to_string(exit_status);
    return "";
}

std::string World::sanitizer_reports() const {
    std::string reports;
    std::error_code ec;
    // With the error code passed in, a views directory that cannot be opened gives an empty range,
    // and so no reports, instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(harness_.dir() + "/views", ec)) {
        if (entry.path().extension() != ".stderr") continue;
        const std::string text = tavod_harness::slurp(entry.path().string());
        if (text.find("Sanitizer") != std::string::npos || text.find("runtime error:") != std::string::npos)
            reports += text;
    }
    return reports;
}

std::string World::request(const std::string& document, int timeout_ms) {
    orvel_testing::PipeClient client(uuid_, timeout_ms);
    // Each request takes the next client id, 3001 for the first, so no two requests of one World
    // share one. A failure at any stage gives "", whose status is "" too and so never equals "0".
    if (client.connect(std::to_string(++connection_)) != 0 || client.send_request(document) != 0) return "";
    std::string response;
    return client.read_response(&response) == 0 ? response : "";
}

std::string World::update(std::string* log, const std::string& document) {
    const std::string response = request(document);
    std::string text;
    // Only a successful response is followed to its log; otherwise *log is set to "" at once,
    // without waiting.
    if (status(response) == "0") text = finished_log(child_of(response, "log-file"));
    if (log != nullptr) *log = text;
    return response;
}

std::string World::finished_log(const std::string& path) {
    std::string log;
    for (int tries = 0; tries < 150; ++tries) {
        log = tavod_harness::slurp(path);
        // The line feed in front makes the key count only at the start of a line. When the tries
        // run out, the text read last is returned without its trailer, so callers must check for
        // the result they expect.
        if (log.find(std::string("\n") + KXA_ULOG_STATUS) != std::string::npos) break;
        std::this_thread::sleep_for(k_try_pause);
    }
    return log;
}

std::string World::ctl(const std::vector<std::string>& args) {
    std::string reply;
    return harness_.driver().ctl(args, &reply) ? reply : "error " + reply;
}

std::string World::tavoctl(const std::vector<std::string>& args) const {
    const tavod_harness::run_result r = tavod_harness::run("tavoctl", args);
    return r.status == 0 ? r.out : "error " + r.err;
}

std::string World::view_path(const std::string& in_vob) const {
    // For the tag clients_view, the VOB /proj and the name src/a.c this gives
    // /view/clients_view/proj/src/a.c.
    std::string path = view_root_ + vob_;
    if (!in_vob.empty()) path += "/" + in_vob;
    return path;
}

std::string World::local_file(const std::string& text) {
    const std::string path = harness_.dir() + "/local" + std::to_string(++locals_);
    std::ofstream(path) << text;
    return path;
}

std::vector<std::string> World::listed(const std::string& path) {
    std::vector<std::string> names;
    for (const std::string& line : tavod_harness::lines(ctl({"ls", path}))) {
        const size_t blank = line.rfind(' ');
        names.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
    }
    // Sorted, so that a comparison does not depend on the order in which the driver lists names.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> World::invalidations() {
    std::vector<std::string> out;
    const std::vector<std::string> journal = dump("inval", "inval ");
    // The dump holds the whole journal each time, and seen_ counts the lines already handed out:
    // after a call that saw 5 lines, a dump of 8 yields the last 3. This relies on the journal
    // only growing.
    for (size_t i = seen_; i < journal.size(); ++i) out.push_back(journal[i]);
    seen_ = journal.size();
    return out;
}

std::vector<std::string> World::dump(const std::string& target, const std::string& prefix) {
    return tavod_harness::lines(harness_.driver().ok({"dump", target}), prefix);
}

std::vector<std::string> World::server_lines(const std::string& text, size_t want, const std::string& also) const {
    return harness_.server_log_lines(text, want, also);
}

size_t World::cltxt_gets(const std::string& in_vob, size_t want) const {
    // The fetch names the version by its 32 hex digits.
    std::string hex;
    // An oid's text has dots and colons between its digits:
    // 7435cff0.95a811e3.0000.00:00:00:00:00:00 becomes 8 + 8 + 4 + 12 = 32 digits.
    for (char c : version_of(in_vob))
        if (c != '.' && c != ':') hex += c;
    return server_lines("/cltxt/", want, "/" + hex + "/").size();
}

std::string World::version_of(const std::string& in_vob) const {
    const auto object = model_->find(vob_, in_vob);
    return object ? tbs_oid_text(object->version_oid) : "";
}

std::string World::replica() const {
    const auto vob = model_->find_vob(vob_);
    return vob ? tbs_uuid_text(vob->replica_uuid) : "";
}

// Counting starts at 2: with no stream answered yet the result is 2, after three it is 5. It is
// read from the log as it stands, with no lines waited for.
uint32_t World::next_gn() const { return 2 + static_cast<uint32_t>(server_lines(k_fetch_call, 0, k_answered).size()); }

bool script_reply(const std::string& dir, const std::string& call, const std::string& text, size_t cut) {
    const std::string path = dir + "/" + call;
    // The cut first: the server takes it with the reply, which comes last.
    if (cut != SIZE_MAX && !(std::ofstream(path + ".cut") << cut)) return false;
    // Written under another name and then renamed, so the server finds either no reply or a
    // complete one. The temporary stream closes at the end of this condition, before the rename.
    if (!(std::ofstream(path + ".new", std::ios::binary) << text)) return false;
    return rename((path + ".new").c_str(), path.c_str()) == 0;
}

// ---- Stream ----

Stream& Stream::step() {
    // Records the length of the text so far, which is a valid place to cut the reply between two
    // steps.
    ends_.push_back(reply_.text().size());
    return *this;
}

Stream& Stream::begin() {
    reply_.part("SyncFetchBegin", {{"OperationGn", std::to_string(gn_)}});
    return step();
}

Stream& Stream::scope() {
    // The default scope, named as the agent names it in its request.
    kesto_scope_t scope{};
    tbs_str_to_uuid("7435cff0.95a811e3.0000.00:00:00:00:00:00", &scope.scope_oid);
    snprintf(scope.path, sizeof(scope.path), "%s", "Automatic");
    // The same generation as in SyncFetchBegin, so that the scope and the operation agree.
    scope.generation = gn_;
    reply_.part("ScopeFetchBegin", {}, orvel_testing::fake_xdr(scope));
    return step();
}

Stream& Stream::vob() {
    // The world's VOB must be in the model, as the result is used unchecked here and in the other
    // builders.
    const auto vob = world_.model().find_vob(world_.vob());
    reply_.part("VobFetchBegin",
                {{"ReplicaUuid", tbs_uuid_text(vob->replica_uuid)}, {"FamilyOid", tbs_oid_text(vob->family_oid)}});
    return step();
}

Stream& Stream::objects(const std::string& in_vob) {
    // With the VOB /proj, "src" selects /proj/src and what lies under it; an empty name selects
    // the whole VOB.
    const std::string under = in_vob.empty() ? world_.vob() : world_.vob() + "/" + in_vob;
    for (const auto& object : world_.model().objects_under(under)) {
        loaded(object.view_path(), object);
        // One step for each object, not for each record: loaded adds three parts and leaves the
        // step to its caller.
        step();
    }
    return *this;
}

Stream& Stream::named(const std::string& path, const std::string& in_vob) {
    // in_vob must name an object of the model; only the path sent is free to differ from it.
    loaded(path, *world_.model().find(world_.vob(), in_vob));
    return step();
}

Stream& Stream::unloaded(const orvel_testing::Fake_Object& object) {
    kesto_synceleminfo_t info{};
    snprintf(info.path, sizeof(info.path), "%s", object.view_path().c_str());
    // The model's objects name their parent by version, while the record wants the parent's
    // element.
    const tbs_oid_t parent_oid = parent_element(object.parent_oid);
    memcpy(&info.parent_oid, &parent_oid, sizeof(info.parent_oid));
    info.replica_uuid = world_.model().find_vob(world_.vob())->replica_uuid;
    memcpy(&info.obj_oid, &object.version_oid, sizeof(info.obj_oid));
    // No current version: the object leaves the view, and no metadata follows.
    reply_.part("SyncElemInfo", {}, orvel_testing::fake_xdr(info));
    return step();
}

Stream& Stream::part(const std::string& id) {
    reply_.part(id);
    return step();
}

Stream& Stream::end() { return part("VobFetchEnd").part("ScopeFetchEnd").part("SyncFetchEnd"); }

Stream& Stream::status(const std::string& code) {
    reply_.part("Status", {{"Status", code}, {"HasNonOkMsg", "0"}});
    return step();
}

tbs_oid_t Stream::parent_element(const tbs_oid_t& parent_version) const {
    const auto parent = world_.model().find_version(parent_version);
    // Any version the model does not hold falls back to the family oid, not just a root's parent,
    // so a parent missing from the model would pass for the VOB root.
    return parent ? parent->element_oid : world_.model().find_vob(world_.vob())->family_oid;
}

void Stream::loaded(const std::string& path, const orvel_testing::Fake_Object& object) {
    kesto_synceleminfo_t info{};
    // A marker in place of the path, which goes out as it is: NUL bytes and
    // lengths past the record's bound too.
    snprintf(info.path, sizeof(info.path), "%s", "@PATH@");
    const tbs_oid_t parent_oid = parent_element(object.parent_oid);
    memcpy(&info.parent_oid, &parent_oid, sizeof(info.parent_oid));
    info.replica_uuid = world_.model().find_vob(world_.vob())->replica_uuid;
    memcpy(&info.obj_oid, &object.version_oid, sizeof(info.obj_oid));
    snprintf(info.curr_version, sizeof(info.curr_version), "%s", object.version_text.c_str());
    // The path replaces the marker only after encoding, so the fixed-size field and snprintf's
    // stop at a NUL byte do not limit it.
    reply_.part("SyncElemInfo", {}, orvel_testing::fake_xdr_text(orvel_testing::fake_xdr(info), "@PATH@", path));
    reply_.part("Xdr_ObjMetadata", {}, orvel_testing::fake_xdr(object.version));
    reply_.part("Xdr_ElemMetadata", {}, orvel_testing::fake_xdr(object.element));
}

}  // namespace e2e_testing
