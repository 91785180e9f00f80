/*
 * Reads and writes ShellOps through the helper's plan format. Reading takes any JSON value, writes
 * it back as text, wraps it as the ops of a version-1 plan and parses that plan. Writing
 * serializes a version-1 plan and copies only its "ops" member. The other functions are thin
 * compact readers and writers for Damaged, Followed and PendingChange.
 */
#include "client/model/pending.h"

#include "core/check.h"
#include "core/json/value.h"
#include "helper/plan_format.h"

namespace lt::json {

// The operations go through the plan file's own reader and writer: one spelling of an
// operation wherever one is stored.
bool Codec<model::ShellOps>::read(Reader& r, model::ShellOps& out) {
    // The ops are taken whole as a generic value first. A conversion failure is then raised on the
    // reader, so it carries the reader's position.
    Value value;
    if (!Codec<Value>::read(r, value))
        return false;
    Held h(Held::Mode::buffered);
    if (!convert(value, out, h))
        return r.fail(h.error());
    return true;
}

bool Codec<model::ShellOps>::convert(const Value& v, model::ShellOps& out, Held& h) {
    auto ops = to_json(v);
    if (!ops)
        return h.fail(ops.error().message);
    // Wrapping the ops in a version-1 plan lets the plan reader check them exactly as it would in
    // a plan file.
    auto plan = helper::parse_plan(R"({"version":1,"ops":)" + *ops + "}");
    if (!plan)
        return h.fail(plan.error().message);
    out.ops = std::move(plan->ops);
    return true;
}

// Writing through a version-1 plan and keeping only "ops" is the inverse of convert's wrapping.
void Codec<model::ShellOps>::write(Writer& w, const model::ShellOps& v) {
    std::string text;
    helper::serialize_helper_plan(helper::Plan{1, v.ops}, text);
    // The plan writer's own text always reads back.
    auto plan = Value::parse(text);
    LT_CHECK(plan && plan->find("ops") != nullptr, "plan text");
    plan->find("ops")->write(w);
}

}  // namespace lt::json

namespace lt::model {

Result<Damaged> parse_damaged(std::string_view text) {
    return json::from_json<Damaged>(text);
}

Result<std::string> damaged_text(const Damaged& damaged) {
    return json::to_json(damaged, json::Style::compact);
}

Result<Followed> parse_followed(std::string_view text) {
    return json::from_json<Followed>(text);
}

Result<std::string> followed_text(const Followed& followed) {
    return json::to_json(followed, json::Style::compact);
}

Result<PendingChange> parse_pending(std::string_view text) {
    return json::from_json<PendingChange>(text);
}

Result<void> write_pending_text(const std::function<Result<void>(std::string_view)>& sink,
                                const PendingChange& change) {
    return json::write_json_to(sink, change, json::Style::compact);
}

}  // namespace lt::model
