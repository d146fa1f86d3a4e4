// The protocol-5 service in-process: wire values in, wire values out.
#include <gtest/gtest.h>

#include <thread>

#include "print.h"
#include "test_provider.h"
#include "tfplugin/codec.h"
#include "tfplugin/provider_server.h"
#include "tfplugin/schema_types.h"
#include "tfplugin/validate.h"

using namespace tfplugin;

namespace {

Value S(const char* s) { return Value::String(s); }
Value N(int64_t n) { return Value::Number(n); }

// Calls the service methods directly. The helpers encode values by the schema's type, send one
// request and decode the answer, so a test reads as values in and values out.
class ServerTest : public ::testing::Test {
 protected:
  // A second provider beside the one moved into the server: tests take schemas from it to encode
  // and decode, which works because both come from the same function.
  Provider def = MakeTestProvider();
  ProviderServer server{MakeTestProvider()};
  // Shared by the calls of one test; the threads of ConcurrentApplies make their own.
  CallContext ctx;

  // ResourceType includes the id attribute. Provider and ephemeral configurations have none and
  // use BlockType instead.
  Type typeOf(const std::string& t) { return ResourceType(def.resources.at(t).schema); }

  // Lists of blocks start empty and the rest null, id included; given comes last, so a test can
  // set even the id, as the ghost object in VanishedObjectsLeaveTheState does.
  Value config(const std::string& t, std::map<std::string, Value> given) {
    std::map<std::string, Value> out;
    for (const auto& [name, s] : def.resources.at(t).schema)
      out[name] = IsNestedBlock(s) ? Value::List({}) : Value();
    out["id"] = Value();
    for (auto& [k, v] : given) out[k] = v;
    return Value::Object(std::move(out));
  }

  // Joins the summaries of all diagnostics, warnings too, with line breaks; "" means there were
  // none. Severity, detail and attribute are lost, so tests of those look at the response itself.
  static std::string errors(const google::protobuf::RepeatedPtrField<tfplugin5::Diagnostic>& d) {
    std::string out;
    for (const auto& x : d) out += (out.empty() ? "" : "\n") + x.summary();
    return out;
  }

  // Answers "" on success. The server keeps the result for later calls, so a test configures first
  // and then creates or reads.
  std::string configure(Value cfg) {
    tfplugin5::Configure::Request req;
    tfplugin5::Configure::Response resp;
    req.mutable_config()->set_msgpack(EncodeMsgpack(cfg, BlockType(def.schema)));
    server.Configure(ctx, &req, &resp);
    return errors(resp.diagnostics());
  }

  // Sends the bare configuration as the proposed state, where Terraform would have merged in prior
  // computed values. A plan that keeps the id therefore has to take it from the prior state.
  tfplugin5::PlanResourceChange::Response plan(const std::string& t, const Value& prior, const Value& cfg) {
    tfplugin5::PlanResourceChange::Request req;
    tfplugin5::PlanResourceChange::Response resp;
    req.set_type_name(t);
    req.mutable_prior_state()->set_msgpack(EncodeMsgpack(prior, typeOf(t)));
    req.mutable_config()->set_msgpack(EncodeMsgpack(cfg, typeOf(t)));
    req.mutable_proposed_new_state()->set_msgpack(EncodeMsgpack(cfg, typeOf(t)));
    server.PlanResourceChange(ctx, &req, &resp);
    return resp;
  }

  // State and errors travel together because a failed call can still return a state that must be
  // kept.
  struct Applied {
    Value state;
    std::string errors;
  };

  // A null prior makes this a create, a null planned state a delete.
  Applied apply(const std::string& t, const Value& prior, const Value& planned, const Value& cfg) {
    tfplugin5::ApplyResourceChange::Request req;
    tfplugin5::ApplyResourceChange::Response resp;
    req.set_type_name(t);
    req.mutable_prior_state()->set_msgpack(EncodeMsgpack(prior, typeOf(t)));
    req.mutable_planned_state()->set_msgpack(EncodeMsgpack(planned, typeOf(t)));
    req.mutable_config()->set_msgpack(EncodeMsgpack(cfg, typeOf(t)));
    server.ApplyResourceChange(ctx, &req, &resp);
    // The flag makes Terraform tolerate differences between the plan and the applied result, where
    // it would otherwise fail the apply. It is expected on failures and deletes as well, as they
    // come through here.
    EXPECT_TRUE(resp.legacy_type_system());
    return {DecodeMsgpack(resp.new_state().msgpack(), typeOf(t)), errors(resp.diagnostics())};
  }

  // Plan and apply as Terraform does; answers the new state.
  Applied planApply(const std::string& t, const Value& prior, const Value& cfg) {
    auto p = plan(t, prior, cfg);
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_EQ(errors(p.diagnostics()), "");
    return apply(t, prior, DecodeMsgpack(p.planned_state().msgpack(), typeOf(t)), cfg);
  }

  // A null state in the answer means that the object is gone.
  Applied read(const std::string& t, const Value& current) {
    tfplugin5::ReadResource::Request req;
    tfplugin5::ReadResource::Response resp;
    req.set_type_name(t);
    req.mutable_current_state()->set_msgpack(EncodeMsgpack(current, typeOf(t)));
    server.ReadResource(ctx, &req, &resp);
    return {DecodeMsgpack(resp.new_state().msgpack(), typeOf(t)), errors(resp.diagnostics())};
  }

  // Throws if the attribute is missing. The reference points into obj, which has to live as long
  // as the result is used.
  static const Value& at(const Value& obj, const std::string& name) { return obj.entries().at(name); }
};

TEST_F(ServerTest, SchemaShape) {
  tfplugin5::GetProviderSchema::Response resp;
  server.GetSchema(ctx, nullptr, &resp);
  // The map holds pointers into resp, so resp has to stay alive and unchanged while they are used.
  std::map<std::string, const tfplugin5::Schema::Attribute*> provider;
  for (const auto& a : resp.provider().block().attributes()) provider[a.name()] = &a;
  EXPECT_EQ(provider.size(), 2u);  // no id on the provider block
  EXPECT_TRUE(provider.at("endpoint")->optional());
  EXPECT_TRUE(provider.at("token")->sensitive());

  const auto& block = resp.resource_schemas().at("tftest_thing").block();
  std::map<std::string, const tfplugin5::Schema::Attribute*> attrs;
  for (const auto& a : block.attributes()) attrs[a.name()] = &a;
  EXPECT_TRUE(attrs.at("id")->computed());
  // Computed without optional means that a configuration cannot set it.
  EXPECT_FALSE(attrs.at("id")->optional());
  // A type travels as JSON text, so the quotes are part of the value.
  EXPECT_EQ(attrs.at("id")->type(), "\"string\"");
  EXPECT_TRUE(attrs.at("name")->required());
  EXPECT_EQ(attrs.at("size")->type(), "\"number\"");
  EXPECT_EQ(attrs.at("tags")->type(), R"(["set","string"])");
  EXPECT_EQ(attrs.at("nat")->type(), R"(["map","string"])");  // a map of blocks holds strings
  EXPECT_TRUE(attrs.at("serial")->computed());
  EXPECT_FALSE(attrs.at("serial")->optional());
  // A configurable list of blocks is announced as a block type and must not appear among the
  // attributes as well.
  EXPECT_FALSE(attrs.count("rule"));
  ASSERT_EQ(block.block_types_size(), 1);
  const auto& rule = block.block_types(0);
  EXPECT_EQ(rule.type_name(), "rule");
  EXPECT_EQ(rule.nesting(), tfplugin5::Schema::NestedBlock::LIST);
  // The same limit that ErrorsAsDiagnostics breaks with three items.
  EXPECT_EQ(rule.max_items(), 2);
  EXPECT_EQ(rule.block().attributes_size(), 3);

  tfplugin5::ProviderMetadata::Response meta;
  server.GetMetadata(ctx, nullptr, &meta);
  EXPECT_EQ(meta.resources_size(), 2);
}

// The server reports zero values the configuration never set: they stay null
// (as planned), and the next plan shows no change.
TEST_F(ServerTest, ReadBackZeroValuesPlanNoChange) {
  ASSERT_EQ(configure(Value::Object({{"endpoint", S("mem://x")}, {"token", Value()}})), "");
  // The tags are given as a list in reverse order; they form a set, so this must not show as a
  // change after the read.
  Value cfg = config("tftest_thing", {{"name", S("a")}, {"tags", Value::StringList({"t2", "t1"})}});
  Applied created = planApply("tftest_thing", Value(), cfg);
  ASSERT_EQ(created.errors, "");
  EXPECT_EQ(at(created.state, "endpoint_seen"), S("mem://x"));  // configure's result reached the callback
  Applied refreshed = read("tftest_thing", created.state);
  ASSERT_EQ(refreshed.errors, "");
  // The server answers "" for comments, but the plan said null, and the applied state follows the
  // plan.
  EXPECT_EQ(at(created.state, "comments"), Value());
  EXPECT_EQ(at(created.state, "groups"), Value());
  // The refresh must settle zero values just as the apply did: comments as "" here would differ
  // from the null in the applied state.
  EXPECT_EQ(refreshed.state, created.state);

  auto p = plan("tftest_thing", refreshed.state, cfg);
  EXPECT_EQ(errors(p.diagnostics()), "");
  // Compares the whole object, so a computed value turned unknown by the plan would fail here too.
  EXPECT_EQ(DecodeMsgpack(p.planned_state().msgpack(), typeOf("tftest_thing")), refreshed.state);
  EXPECT_EQ(p.requires_replace_size(), 0);

  // A value taken out of the configuration is planned null; the server then
  // answers "" and the applied state must hold what the plan said, or every
  // value computed from this resource changes between plan and apply.
  Value commented = config("tftest_thing", {{"name", S("a")}, {"comments", S("x")}});
  // Puts a real value on the server first, so that leaving it out afterwards is a true change.
  Applied withComment = planApply("tftest_thing", refreshed.state, commented);
  ASSERT_EQ(withComment.errors, "");
  ASSERT_EQ(at(withComment.state, "comments"), S("x"));
  auto removal = plan("tftest_thing", withComment.state, cfg);
  const Value planned = DecodeMsgpack(removal.planned_state().msgpack(), typeOf("tftest_thing"));
  // The prior "x" is neither kept nor hidden: null differs from it, so the removal is planned.
  EXPECT_EQ(at(planned, "comments"), Value());
  Applied removed = apply("tftest_thing", withComment.state, planned, cfg);
  ASSERT_EQ(removed.errors, "");
  // Same outcome as after the create, although this time the prior state held a value.
  EXPECT_EQ(at(removed.state, "comments"), Value());
  EXPECT_EQ(at(removed.state, "groups"), Value());
}

TEST_F(ServerTest, NestedBlocksAndMapOfBlocksThroughCreateAndUpdate) {
  ASSERT_EQ(configure(Value::Object({{"endpoint", S("mem://x")}, {"token", Value()}})), "");
  // Zone is always null, so no item can ask for replacement through that field.
  auto rule = [](int64_t port, Value proto) {
    return Value::Object({{"port", N(port)}, {"proto", std::move(proto)}, {"zone", Value()}});
  };
  Value cfg = config("tftest_thing", {{"name", S("a")},
                                      {"rule", Value::List({rule(80, Value())})},
                                      {"nat", Value::StringMap({{"method", "static"}, {"ip", "10.0.0.1"}})}});
  Applied created = planApply("tftest_thing", Value(), cfg);
  ASSERT_EQ(created.errors, "");
  // The configured proto was null; the "tcp" comes from the plan and has to survive the create and
  // the read after it.
  EXPECT_EQ(at(created.state, "rule"), Value::List({rule(80, S("tcp"))}));
  EXPECT_EQ(at(created.state, "nat"), Value::StringMap({{"method", "static"}, {"ip", "10.0.0.1"}}));
  const std::string id = at(created.state, "id").asString();
  // rfind with position 0 matches only at the start, so this is a test for the prefix.
  EXPECT_EQ(id.rfind("thing-", 0), 0u);

  // Adds a second item, drops the map's ip and changes its method, all in one update.
  Value cfg2 = config("tftest_thing", {{"name", S("a")},
                                       {"rule", Value::List({rule(80, Value()), rule(443, S("udp"))})},
                                       {"nat", Value::StringMap({{"method", "hide"}})}});
  auto p = plan("tftest_thing", created.state, cfg2);
  // The added item leaves zone, its force-new field, unset, so the object is updated in place.
  EXPECT_EQ(p.requires_replace_size(), 0);
  Applied updated = apply("tftest_thing", created.state,
                          DecodeMsgpack(p.planned_state().msgpack(), typeOf("tftest_thing")), cfg2);
  ASSERT_EQ(updated.errors, "");
  EXPECT_EQ(at(updated.state, "id").asString(), id);
  EXPECT_EQ(at(updated.state, "rule"), Value::List({rule(80, S("tcp")), rule(443, S("udp"))}));
  // The map is replaced as a whole; merging with the prior one would have kept ip.
  EXPECT_EQ(at(updated.state, "nat"), Value::StringMap({{"method", "hide"}}));
  // A planned update carries the old serial forward, yet the update brings a new one. Terraform
  // accepts that only because of the flag checked in apply().
  EXPECT_NE(at(updated.state, "serial"), at(created.state, "serial"));
}

// A data source: its schema (arguments optional and computed, the rest
// computed, a computed list of blocks as an attribute), the exactly-one rule
// at validation and at read, and reads by each argument and of a missing object.
TEST_F(ServerTest, DataSources) {
  // A data source has an id as well, so its type is built like that of a resource.
  const Type dsType = ResourceType(def.dataSources.at("tftest_thing").schema);
  tfplugin5::GetProviderSchema::Response schema;
  server.GetSchema(ctx, nullptr, &schema);
  const auto& block = schema.data_source_schemas().at("tftest_thing").block();
  std::map<std::string, const tfplugin5::Schema::Attribute*> attrs;
  for (const auto& a : block.attributes()) attrs[a.name()] = &a;
  // The rule list is computed, so nobody writes it as a block; it becomes an attribute whose type
  // spells out the item's fields.
  EXPECT_EQ(block.block_types_size(), 0);
  // Name, thing_id, size, tags, rule and id.
  ASSERT_EQ(attrs.size(), 6u);
  EXPECT_TRUE(attrs.at("name")->optional() && attrs.at("name")->computed());
  EXPECT_TRUE(!attrs.at("size")->optional() && attrs.at("size")->computed());
  EXPECT_TRUE(attrs.at("id")->computed());
  EXPECT_EQ(attrs.at("rule")->type(),
            R"(["list",["object",{"port":"number","proto":"string","zone":"string"}]])");
  tfplugin5::ProviderMetadata::Response meta;
  server.GetMetadata(ctx, nullptr, &meta);
  ASSERT_EQ(meta.data_sources_size(), 1);
  EXPECT_EQ(meta.data_sources(0).type_name(), "tftest_thing");

  // Spells out all six attributes, since config() looks up resources only. The two arguments vary;
  // the rest is computed and null.
  auto dsConfig = [&](Value name, Value thingId) {
    return Value::Object({{"name", name},
                          {"thing_id", thingId},
                          {"size", Value()},
                          {"tags", Value()},
                          {"rule", Value()},
                          {"id", Value()}});
  };
  // Encodes with dsType even when the type name is unknown, so that the name is the only thing
  // wrong with such a request.
  auto validate = [&](const std::string& type, const Value& cfg) {
    tfplugin5::ValidateDataSourceConfig::Request req;
    tfplugin5::ValidateDataSourceConfig::Response resp;
    req.set_type_name(type);
    req.mutable_config()->set_msgpack(EncodeMsgpack(cfg, dsType));
    server.ValidateDataSourceConfig(ctx, &req, &resp);
    return errors(resp.diagnostics());
  };
  auto readData = [&](const std::string& type, const Value& cfg) {
    tfplugin5::ReadDataSource::Request req;
    tfplugin5::ReadDataSource::Response resp;
    req.set_type_name(type);
    req.mutable_config()->set_msgpack(EncodeMsgpack(cfg, dsType));
    server.ReadDataSource(ctx, &req, &resp);
    // A failed read sends no state at all. No bytes are not an encoded null, so they must not
    // reach the decoder.
    Value state = resp.state().msgpack().empty() ? Value() : DecodeMsgpack(resp.state().msgpack(), dsType);
    return Applied{state, errors(resp.diagnostics())};
  };

  const std::string neither = "exactly one of \"name\" or \"thing_id\" must be set; none is";
  const std::string both = "exactly one of \"name\" or \"thing_id\" must be set; both are";
  struct Case {
    Value name, thingId;
    std::string error;
  } cases[] = {
      {S("a"), Value(), ""},       {Value(), S("thing-1"), ""},  {Value::Unknown(), Value(), ""},
      {Value(), Value(), neither}, {S("a"), S("thing-1"), both}, {S("a"), Value::Unknown(), both},
  };
  // An unknown argument counts as set: alone it passes, and beside "a" it already makes two.
  for (const auto& c : cases) {
    EXPECT_EQ(validate("tftest_thing", dsConfig(c.name, c.thingId)), c.error)
        << DebugString(c.name) << " " << DebugString(c.thingId);
  }
  EXPECT_EQ(validate("tftest_nothing", dsConfig(S("a"), Value())),
            "unknown data source type \"tftest_nothing\"");

  ASSERT_EQ(configure(Value::Object({{"endpoint", S("mem://x")}, {"token", Value()}})), "");
  // Proto is given as "tcp" rather than left to the default, so one value serves both as
  // configuration and as expected result.
  Value rule = Value::Object({{"port", N(80)}, {"proto", S("tcp")}, {"zone", Value()}});
  Applied created = planApply("tftest_thing", Value(),
                              config("tftest_thing", {{"name", S("a")}, {"rule", Value::List({rule})}}));
  ASSERT_EQ(created.errors, "");
  const Value id = at(created.state, "id");
  // Holds thing_id and name alike, whichever of them was asked for; size 3 is the default that the
  // create planned.
  Value expected = Value::Object({{"name", S("a")},
                                  {"thing_id", id},
                                  {"size", N(3)},
                                  {"tags", Value()},
                                  {"rule", Value::List({rule})},
                                  {"id", id}});
  // A read by name and one by id must give the same object.
  for (const Value& cfg : {dsConfig(S("a"), Value()), dsConfig(Value(), id)}) {
    Applied r = readData("tftest_thing", cfg);
    EXPECT_EQ(r.errors, "");
    EXPECT_EQ(r.state, expected) << DebugString(r.state);
  }
  // The percent sign shows that the text is passed on as it is, not used as a format string.
  EXPECT_EQ(readData("tftest_thing", dsConfig(S("b"), Value())).errors, "no thing named b (100%)");
  // The read checks the rule again on its own, without relying on an earlier validation.
  EXPECT_EQ(readData("tftest_thing", dsConfig(S("a"), id)).errors, both);
  EXPECT_EQ(readData("tftest_nothing", dsConfig(S("a"), Value())).errors,
            "unknown data source type \"tftest_nothing\"");
}

// After a failure the state holds what the server is known to hold, and the
// error text arrives exactly as the provider wrote it.
TEST_F(ServerTest, FailuresReturnWhatTheServerHolds) {
  ASSERT_EQ(configure(Value::Object({{"endpoint", S("mem://x")}, {"token", Value()}})), "");
  // The test provider fails on certain names and labels, so each case picks its failure by what it
  // configures.
  Applied failedCreate =
      planApply("tftest_thing", Value(), config("tftest_thing", {{"name", S("fail-create")}}));
  EXPECT_EQ(failedCreate.errors, "create refused: 100% fail-create");
  // Nothing was created, so there is no instance to keep.
  EXPECT_TRUE(failedCreate.state.isNull());

  // Once the object exists on the server the instance is kept (Terraform
  // taints it), so the next run replaces it instead of orphaning it.
  Applied halfCreated =
      planApply("tftest_thing", Value(), config("tftest_thing", {{"name", S("fail-after-add")}}));
  EXPECT_EQ(halfCreated.errors, "read after add refused");
  // Must hold before the next lines look up attributes in the state.
  ASSERT_FALSE(halfCreated.state.isNull());
  EXPECT_EQ(at(halfCreated.state, "id").asString().rfind("thing-", 0), 0u);
  // Name comes back although the read after the add failed, so what is known at that point is kept
  // and not just the id.
  EXPECT_EQ(at(halfCreated.state, "name"), S("fail-after-add"));

  Value cfg = config("tftest_thing", {{"name", S("a")}, {"label", S("before")}});
  Applied created = planApply("tftest_thing", Value(), cfg);
  ASSERT_EQ(created.errors, "");
  // Changes name and label together; the label makes the update fail.
  Applied failedUpdate = planApply("tftest_thing", created.state,
                                   config("tftest_thing", {{"name", S("b")}, {"label", S("fail-update")}}));
  EXPECT_EQ(failedUpdate.errors, "update refused: 100%");
  // Neither planned value may enter the state: with "b" stored, the next plan would see no change
  // and the rename would never be tried again.
  EXPECT_EQ(at(failedUpdate.state, "label"), S("before"));
  EXPECT_EQ(at(failedUpdate.state, "name"), S("a"));
  EXPECT_EQ(at(failedUpdate.state, "id"), at(created.state, "id"));
  EXPECT_EQ(at(failedUpdate.state, "comments"), S(""));  // stored by the read inside update

  // The create succeeds with this name; only the delete refuses it.
  Applied doomed = planApply("tftest_thing", Value(), config("tftest_thing", {{"name", S("fail-delete")}}));
  ASSERT_EQ(doomed.errors, "");
  // A delete has neither planned state nor configuration, so both are null.
  Applied failedDelete = apply("tftest_thing", doomed.state, Value(), Value());
  EXPECT_EQ(failedDelete.errors, "delete refused: 100%");
  // The state stays whole, so Terraform still knows the object and can try the delete again.
  EXPECT_EQ(failedDelete.state, doomed.state);

  // The earlier failed update left this object on the server, so a normal delete still finds it.
  Applied deleted = apply("tftest_thing", created.state, Value(), Value());
  EXPECT_EQ(deleted.errors, "");
  EXPECT_TRUE(deleted.state.isNull());
}

TEST_F(ServerTest, VanishedObjectsLeaveTheState) {
  // Both arguments are left out, so configure has to succeed on defaults alone.
  ASSERT_EQ(configure(Value::Object({{"endpoint", Value()}, {"token", Value()}})), "");
  // The object is already gone when the create finishes. That is no error, just an empty state.
  Applied vanished = planApply("tftest_thing", Value(), config("tftest_thing", {{"name", S("vanish")}}));
  EXPECT_EQ(vanished.errors, "");
  EXPECT_TRUE(vanished.state.isNull());
  // Built by hand with an id that this test never created on the server.
  Value ghost = config("tftest_thing", {{"name", S("x")}, {"id", S("thing-999")}});
  Applied r = read("tftest_thing", ghost);
  EXPECT_EQ(r.errors, "");
  // A null state after a read makes Terraform plan a create, where an error would block every
  // later run.
  EXPECT_TRUE(r.state.isNull());
}

TEST_F(ServerTest, ImportReadsTheObjectOrSaysWhyNot) {
  ASSERT_EQ(configure(Value::Object({{"endpoint", Value()}, {"token", Value()}})), "");
  Applied created = planApply("tftest_thing", Value(),
                              config("tftest_thing", {{"name", S("a")}, {"tags", Value::StringSet({"t"})}}));
  ASSERT_EQ(created.errors, "");
  // Answers the whole response, because the tests check both the diagnostics and the number of
  // imported objects.
  auto importOne = [&](const std::string& type, const std::string& id) {
    tfplugin5::ImportResourceState::Request req;
    tfplugin5::ImportResourceState::Response resp;
    req.set_type_name(type);
    req.set_id(id);
    server.ImportResourceState(ctx, &req, &resp);
    return resp;
  };

  auto found = importOne("tftest_thing", at(created.state, "id").asString());
  EXPECT_EQ(errors(found.diagnostics()), "");
  // Fatal on failure, since the next lines take element 0.
  ASSERT_EQ(found.imported_resources_size(), 1);
  EXPECT_EQ(found.imported_resources(0).type_name(), "tftest_thing");
  Value state = DecodeMsgpack(found.imported_resources(0).state().msgpack(), typeOf("tftest_thing"));
  // Everything but what only the create knew (endpoint_seen) comes back.
  std::map<std::string, Value> expected = created.state.entries();
  expected["endpoint_seen"] = Value();
  // The expected values come from the applied state, so an import has to turn zero values such as
  // an empty comments into null just as a create does.
  EXPECT_EQ(state, Value::Object(expected));

  struct Case {
    const char* type;
    const char* id;
    const char* error;
  } cases[] = {
      {"tftest_thing", "thing-404",
       "cannot import tftest_thing \"thing-404\": no such object exists on the server (the import id is the "
       "thing's id)"},
      {"tftest_thing", "", "cannot import tftest_thing: the import id is empty; it is the thing's id"},
      {"tftest_once", "once-1", "tftest_once cannot be imported: it is made anew on every change"},
      {"tftest_nothing", "x", "unknown resource type \"tftest_nothing\""},
  };
  // Four separate causes, each with its own text: no such object, an empty id, a type without
  // import and an unknown type.
  for (const auto& c : cases) {
    auto r = importOne(c.type, c.id);
    EXPECT_EQ(errors(r.diagnostics()), c.error);
    // An error must not come with a half-filled object, which Terraform could take for a result.
    EXPECT_EQ(r.imported_resources_size(), 0) << c.type << " " << c.id;
  }
}

TEST_F(ServerTest, ErrorsAsDiagnostics) {
  EXPECT_EQ(configure(Value::Object({{"endpoint", S("fail")}, {"token", Value()}})),
            "configure refused: 100% fail");

  tfplugin5::PlanResourceChange::Request ureq;
  tfplugin5::PlanResourceChange::Response uresp;
  ureq.set_type_name("tftest_nothing");
  // The request carries no states or configuration. The type is looked up first, so the one error
  // is about the name and none is about the missing values.
  server.PlanResourceChange(ctx, &ureq, &uresp);
  EXPECT_EQ(errors(uresp.diagnostics()), "unknown resource type \"tftest_nothing\"");

  tfplugin5::ValidateResourceTypeConfig::Request vreq;
  tfplugin5::ValidateResourceTypeConfig::Response vresp;
  vreq.set_type_name("tftest_thing");
  // Valid as a single item, so using it three times breaks the item limit and nothing else.
  Value r = Value::Object({{"port", N(1)}, {"proto", Value()}, {"zone", Value()}});
  vreq.mutable_config()->set_msgpack(EncodeMsgpack(
      config("tftest_thing", {{"name", S("a")}, {"rule", Value::List({r, r, r})}}), typeOf("tftest_thing")));
  server.ValidateResourceTypeConfig(ctx, &vreq, &vresp);
  EXPECT_EQ(errors(vresp.diagnostics()), "rule: at most 2 item(s) allowed, got 3");

  tfplugin5::PlanResourceChange::Request preq;
  tfplugin5::PlanResourceChange::Response presp;
  preq.set_type_name("tftest_thing");
  preq.mutable_config()->set_msgpack("\x81\xa1");  // truncated
  preq.mutable_proposed_new_state()->set_msgpack("\x81\xa1");
  // Bytes that cannot be decoded must come back as a diagnostic rather than as an exception out of
  // the handler.
  server.PlanResourceChange(ctx, &preq, &presp);
  // Only the number is checked, not the wording. It is one, though both the configuration and the
  // proposed state are damaged.
  EXPECT_EQ(presp.diagnostics_size(), 1);
}

// A callback's error keeps its detail and points at its attribute (resolved
// through lists and maps); its warnings come first, as warnings.
TEST_F(ServerTest, CallbackDiagnosticsKeepDetailAndAttribute) {
  ASSERT_EQ(configure(Value::Object({{"endpoint", Value()}, {"token", Value()}})), "");
  // Builds the request by hand because apply() keeps just the summaries, and severity, detail and
  // attribute are the subject here.
  tfplugin5::ApplyResourceChange::Request req;
  tfplugin5::ApplyResourceChange::Response resp;
  req.set_type_name("tftest_thing");
  Value cfg = config("tftest_thing", {{"name", S("fail-on-field")}});
  req.mutable_prior_state()->set_msgpack(EncodeMsgpack(Value(), typeOf("tftest_thing")));
  // Uses the configuration itself as the planned state; no plan is needed to reach the callback.
  req.mutable_planned_state()->set_msgpack(EncodeMsgpack(cfg, typeOf("tftest_thing")));
  req.mutable_config()->set_msgpack(EncodeMsgpack(cfg, typeOf("tftest_thing")));
  server.ApplyResourceChange(ctx, &req, &resp);
  // Fatal, because both diagnostics are taken by index below.
  ASSERT_EQ(resp.diagnostics_size(), 2);

  const auto& warning = resp.diagnostics(0);
  EXPECT_EQ(warning.severity(), tfplugin5::Diagnostic::WARNING);
  EXPECT_EQ(warning.summary(), "the server is slow today");
  EXPECT_EQ(warning.detail(), "");
  ASSERT_EQ(warning.attribute().steps_size(), 2);
  EXPECT_EQ(warning.attribute().steps(0).attribute_name(), "labels");
  // A step into a map is a string key, while the list step further down is an integer.
  EXPECT_EQ(warning.attribute().steps(1).element_key_string(), "team");

  const auto& error = resp.diagnostics(1);
  EXPECT_EQ(error.severity(), tfplugin5::Diagnostic::ERROR);
  EXPECT_EQ(error.summary(), "port refused");
  EXPECT_EQ(error.detail(), "the server says: port 0 is reserved");
  ASSERT_EQ(error.attribute().steps_size(), 3);
  EXPECT_EQ(error.attribute().steps(0).attribute_name(), "rule");
  // The configuration holds no rule at all, so the path is resolved from the schema and not from
  // the values.
  EXPECT_EQ(error.attribute().steps(1).element_key_int(), 0);
  EXPECT_EQ(error.attribute().steps(2).attribute_name(), "port");
}

// Texts from outside may hold bytes that are not UTF-8; each goes out with
// them replaced, so that Terraform can read the answer and shows the rest.
TEST_F(ServerTest, DiagnosticTextsAreUtf8WhateverTheCallbackSaid) {
  ASSERT_EQ(configure(Value::Object({{"endpoint", Value()}, {"token", Value()}})), "");
  tfplugin5::ApplyResourceChange::Request req;
  tfplugin5::ApplyResourceChange::Response resp;
  req.set_type_name("tftest_thing");
  Value cfg = config("tftest_thing", {{"name", S("fail-with-bytes")}});
  req.mutable_prior_state()->set_msgpack(EncodeMsgpack(Value(), typeOf("tftest_thing")));
  req.mutable_planned_state()->set_msgpack(EncodeMsgpack(cfg, typeOf("tftest_thing")));
  req.mutable_config()->set_msgpack(EncodeMsgpack(cfg, typeOf("tftest_thing")));
  server.ApplyResourceChange(ctx, &req, &resp);
  ASSERT_EQ(resp.diagnostics_size(), 2);
  // Only the bad byte is replaced; the text on both sides of it stays.
  EXPECT_EQ(resp.diagnostics(0).summary(), "slow \uFFFD server");
  // The character after a bad byte survives, here the "(", so a replacement must not swallow what
  // follows.
  EXPECT_EQ(resp.diagnostics(1).summary(), "refused: \uFFFD( \uFFFD\uFFFD");
  EXPECT_EQ(resp.diagnostics(1).detail(), "Message: caf\uFFFD \uFFFD\uFFFD\uFFFD done\uFFFD\uFFFD");
  // The answer as a whole encodes and parses back: what Terraform receives.
  std::string wire;
  // A proto3 string field has to be UTF-8, and parsing refuses one that is not. A single bad byte
  // would then cost Terraform the whole answer, state included.
  ASSERT_TRUE(resp.SerializeToString(&wire));
  tfplugin5::ApplyResourceChange::Response back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_EQ(back.diagnostics(1).detail(), resp.diagnostics(1).detail());
}

TEST(ResolvePath, FollowsTheSchema) {
  // A copy, because the provider it comes from is a temporary that is gone after this line.
  const SchemaMap schema = MakeTestProvider().resources.at("tftest_thing").schema;
  // Writes each kind of step in its own way, # for an index, brackets for a key and a bare name
  // for an attribute, so a step of the wrong kind fails even when its text is right.
  auto steps = [&](const std::string& dotted) {
    AttrPath path;
    if (!ResolvePath(schema, dotted, &path)) return std::string("(none)");
    std::string out;
    for (const auto& s : path)
      out += "/" + (s.index >= 0 ? "#" + std::to_string(s.index) : (s.isKey ? "[" + s.name + "]" : s.name));
    return out;
  };
  struct {
    const char* dotted;
    const char* path;
  } cases[] = {
      {"name", "/name"},
      {"rule.1.port", "/rule/#1/port"},
      {"rule.1", "/rule/#1"},
      {"labels.0", "/labels/[0]"},  // a map's key, even when it looks like a number
      {"tags.0", "/tags"},          // a set has no index to point at
      {"rule.x.port", "(none)"},
      {"rule.0.nope", "(none)"},
      {"name.more", "(none)"},
      {"nope", "(none)"},
      {"", "(none)"},
  };
  // Indexes need no matching item, as rule.1 shows: only the schema is asked. A path fails if a
  // list step is not a number, a name is not in the schema, or it goes on below a plain string. A
  // step into a set is cut off at the set itself.
  for (const auto& c : cases) EXPECT_EQ(steps(c.dotted), c.path) << c.dotted;
}

TEST_F(ServerTest, UpgradeReadsRawJsonState) {
  tfplugin5::UpgradeResourceState::Request req;
  tfplugin5::UpgradeResourceState::Response resp;
  req.set_type_name("tftest_thing");
  req.set_version(0);
  // State as JSON differs from what the schema expects in several ways: tags out of order, an
  // attribute that the schema lacks, and others that are missing, zone inside the block among
  // them.
  req.mutable_raw_state()->set_json(
      R"({"id":"thing-7","name":"a","size":5,"tags":["y","x"],"retired_attribute":true,"rule":[{"port":80,"proto":"tcp"}]})");
  server.UpgradeResourceState(ctx, &req, &resp);
  // The attribute unknown to the schema is dropped without a word; an error here would stop every
  // upgrade from a state that still has it.
  ASSERT_EQ(errors(resp.diagnostics()), "");
  Value v = DecodeMsgpack(resp.upgraded_state().msgpack(), typeOf("tftest_thing"));
  EXPECT_EQ(at(v, "id"), S("thing-7"));
  EXPECT_EQ(at(v, "size"), N(5));
  // A JSON array becomes a set, so its order is lost.
  EXPECT_EQ(at(v, "tags"), Value::StringSet({"x", "y"}));
  EXPECT_TRUE(at(v, "comments").isNull());
  // Missing fields are filled with null inside block items as well as at the top.
  EXPECT_EQ(at(v, "rule"),
            Value::List({Value::Object({{"port", N(80)}, {"proto", S("tcp")}, {"zone", Value()}})}));
}

// An int attribute is never rounded or clamped: what is not a whole int64
// is an error naming the attribute, in validation, plan and state upgrade.
TEST_F(ServerTest, IntAttributesRefuseFractionsAndOutOfRange) {
  // The field ok says whether size is a whole number that fits an int64.
  struct Case {
    Value size;
    bool ok;
  };
  // The form does not matter, only the value: 3.0 and "3e2" (300) pass. Two rows need exact
  // arithmetic: as a double, 2.0000000000000000001 would round to 2, and 9223372036854775808, one
  // above INT64_MAX, could not be told from INT64_MAX.
  const Case cases[] = {
      {N(7), true},
      {Value::Number(3.0), true},
      {Value::NumberText("3e2"), true},
      {N(INT64_MAX), true},
      {N(INT64_MIN), true},
      {Value::Number(2.5), false},
      {Value::NumberText("2.0000000000000000001"), false},
      {Value::Number(1e30), false},
      {Value::Number(-1e30), false},
      {Value::NumberText("9223372036854775808"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size.asString());
    Value cfg = config("tftest_thing", {{"name", S("a")}, {"size", c.size}});
    // Planned without validating first, so the plan has to refuse the value by itself.
    auto p = plan("tftest_thing", Value(), cfg);
    tfplugin5::ValidateResourceTypeConfig::Request vreq;
    tfplugin5::ValidateResourceTypeConfig::Response vresp;
    vreq.set_type_name("tftest_thing");
    vreq.mutable_config()->set_msgpack(EncodeMsgpack(cfg, typeOf("tftest_thing")));
    server.ValidateResourceTypeConfig(ctx, &vreq, &vresp);
    if (c.ok) {
      EXPECT_EQ(errors(p.diagnostics()), "");
      EXPECT_EQ(errors(vresp.diagnostics()), "");
      int64_t want = 0;
      // exactInt gives the expected number without a detour through a double, which would lose the
      // last digits of INT64_MAX.
      ASSERT_TRUE(c.size.exactInt(&want));
      EXPECT_EQ(at(DecodeMsgpack(p.planned_state().msgpack(), typeOf("tftest_thing")), "size").asInt(), want);
    } else {
      // The message quotes the number as given, not a rounded form of it.
      std::string want =
          "size: " + c.size.asString() + " is not a whole number within the range of a 64-bit integer";
      EXPECT_EQ(errors(p.diagnostics()), want);
      EXPECT_EQ(errors(vresp.diagnostics()), want);
      // With an error there is no planned state at all, so nothing that was rounded can be
      // applied.
      EXPECT_TRUE(p.planned_state().msgpack().empty());
    }
  }

  // Inside a nested block the path names the item.
  Value rule = Value::Object({{"port", Value::Number(80.5)}, {"proto", Value()}, {"zone", Value()}});
  auto p = plan("tftest_thing", Value(),
                config("tftest_thing", {{"name", S("a")}, {"rule", Value::List({rule})}}));
  EXPECT_EQ(errors(p.diagnostics()),
            "rule.0.port: 80.5 is not a whole number within the range of a 64-bit integer");

  tfplugin5::UpgradeResourceState::Request ureq;
  tfplugin5::UpgradeResourceState::Response uresp;
  ureq.set_type_name("tftest_thing");
  // The JSON says 1e30 and the message 1e+30, so the text is that of the parsed number and not of
  // the state file.
  ureq.mutable_raw_state()->set_json(R"({"id":"thing-7","name":"a","size":1e30})");
  server.UpgradeResourceState(ctx, &ureq, &uresp);
  EXPECT_EQ(errors(uresp.diagnostics()),
            "size: 1e+30 is not a whole number within the range of a 64-bit integer");
  EXPECT_TRUE(uresp.upgraded_state().msgpack().empty());
}

TEST_F(ServerTest, ConcurrentApplies) {
  // Configured once before the threads start, so that they share one finished configuration.
  ASSERT_EQ(configure(Value::Object({{"endpoint", S("mem://x")}, {"token", Value()}})), "");
  constexpr int kThreads = 8;
  // Sized in advance: each thread writes only its own slot and the vector never grows, so no lock
  // is needed.
  std::vector<std::string> ids(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Takes i by copy, because the loop goes on changing it while the thread runs; the rest is
    // shared by reference.
    threads.emplace_back([&, i] {
      CallContext c;
      tfplugin5::ApplyResourceChange::Request req;
      tfplugin5::ApplyResourceChange::Response resp;
      // All use the same name, so distinct ids cannot come from the name; the size differs per
      // thread.
      Value cfg = config("tftest_thing", {{"name", S("c")}, {"size", N(i)}});
      req.set_type_name("tftest_thing");
      req.mutable_prior_state()->set_msgpack(EncodeMsgpack(Value(), typeOf("tftest_thing")));
      req.mutable_planned_state()->set_msgpack(EncodeMsgpack(cfg, typeOf("tftest_thing")));
      req.mutable_config()->set_msgpack(EncodeMsgpack(cfg, typeOf("tftest_thing")));
      server.ApplyResourceChange(c, &req, &resp);
      ids[i] =
          DecodeMsgpack(resp.new_state().msgpack(), typeOf("tftest_thing")).entries().at("id").asString();
    });
  }
  // The ids may be read only after every thread has ended, and a thread that is not joined would
  // end the process when destroyed.
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(ids.begin(), ids.end());
  // Two creates that got the same id would make the set smaller than 8.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
  // One empty id would still count as distinct, so it is ruled out separately.
  EXPECT_FALSE(distinct.count(""));
}

}  // namespace

// A write-only argument: the schema says so, the plan and every state hold
// null (also one upgraded from a CLI that had stored it), create and update
// get the configured value, and a CLI without the capability is refused.
TEST_F(ServerTest, WriteOnlyValuesReachApplyOnly) {
  tfplugin5::GetProviderSchema::Response schema;
  server.GetSchema(ctx, nullptr, &schema);
  for (const auto& a : schema.resource_schemas().at("tftest_thing").block().attributes()) {
    // Checks both directions: secret_wo has the flag, and no other attribute does.
    EXPECT_EQ(a.write_only(), a.name() == "secret_wo") << a.name();
    if (a.name() == "secret_wo") {
      EXPECT_TRUE(a.sensitive());
    }
  }

  ASSERT_EQ(configure(Value::Object({{"endpoint", S("mem://x")}, {"token", Value()}})), "");
  // The flag allowed is what the client says about itself; an older CLI does not send it, which
  // reads as false.
  auto validate = [&](const Value& cfg, bool allowed) {
    tfplugin5::ValidateResourceTypeConfig::Request req;
    tfplugin5::ValidateResourceTypeConfig::Response resp;
    req.set_type_name("tftest_thing");
    req.mutable_config()->set_msgpack(EncodeMsgpack(cfg, typeOf("tftest_thing")));
    req.mutable_client_capabilities()->set_write_only_attributes_allowed(allowed);
    server.ValidateResourceTypeConfig(ctx, &req, &resp);
    return resp;
  };
  const Value cfg = config("tftest_thing", {{"name", S("a")}, {"secret_wo", S("hunter2")}});
  EXPECT_EQ(errors(validate(cfg, true).diagnostics()), "");
  // A client without the capability is refused only if the argument is used, so other
  // configurations go on working.
  EXPECT_EQ(errors(validate(config("tftest_thing", {{"name", S("a")}}), false).diagnostics()), "");
  // An unknown value is refused too, since it may become a real one later.
  EXPECT_EQ(
      errors(validate(config("tftest_thing", {{"name", S("a")}, {"secret_wo", Value::Unknown()}}), false)
                 .diagnostics()),
      "secret_wo is write-only and needs Terraform 1.11 or later (or OpenTofu 1.11 or later)");
  auto refused = validate(cfg, false);
  ASSERT_EQ(refused.diagnostics_size(), 1);
  EXPECT_EQ(refused.diagnostics(0).severity(), tfplugin5::Diagnostic::ERROR);
  EXPECT_NE(refused.diagnostics(0).detail().find("would keep the value in its plan and state"),
            std::string::npos);
  ASSERT_EQ(refused.diagnostics(0).attribute().steps_size(), 1);
  EXPECT_EQ(refused.diagnostics(0).attribute().steps(0).attribute_name(), "secret_wo");

  auto p = plan("tftest_thing", Value(), cfg);
  ASSERT_EQ(errors(p.diagnostics()), "");
  // Searches the raw bytes, so the value would be found in any attribute it had slipped into, not
  // just in secret_wo.
  EXPECT_EQ(p.planned_state().msgpack().find("hunter2"), std::string::npos);
  const Value planned = DecodeMsgpack(p.planned_state().msgpack(), typeOf("tftest_thing"));
  EXPECT_TRUE(at(planned, "secret_wo").isNull());
  // The planned state holds null, so the create can get the value only from the configuration sent
  // with it.
  Applied created = apply("tftest_thing", Value(), planned, cfg);
  ASSERT_EQ(created.errors, "");
  EXPECT_TRUE(at(created.state, "secret_wo").isNull());
  // The callback stores the length, 7 here, which proves that it saw the value while the state
  // never shows it.
  EXPECT_EQ(at(created.state, "secret_length"), N(7));  // the create got it
  Applied refreshed = read("tftest_thing", created.state);
  ASSERT_EQ(refreshed.errors, "");
  EXPECT_EQ(refreshed.state, created.state);

  // Unchanged otherwise: no change planned, though the configuration holds a value the state does not.
  auto again = plan("tftest_thing", refreshed.state, cfg);
  // Comparing the configured value with the null in the state would otherwise plan a change on
  // every run.
  EXPECT_EQ(DecodeMsgpack(again.planned_state().msgpack(), typeOf("tftest_thing")), refreshed.state);
  EXPECT_EQ(again.requires_replace_size(), 0);

  // An update gets the value configured now.
  const Value cfg2 = config("tftest_thing", {{"name", S("a")}, {"label", S("l")}, {"secret_wo", S("abc")}});
  Applied updated = planApply("tftest_thing", refreshed.state, cfg2);
  ASSERT_EQ(updated.errors, "");
  EXPECT_TRUE(at(updated.state, "secret_wo").isNull());
  // Three characters now: the update got the new value, not the one from the create.
  EXPECT_EQ(at(updated.state, "secret_length"), N(3));

  tfplugin5::UpgradeResourceState::Request ureq;
  tfplugin5::UpgradeResourceState::Response uresp;
  ureq.set_type_name("tftest_thing");
  // A state in which the value had been stored; the upgrade has to drop it.
  ureq.mutable_raw_state()->set_json(R"({"id":"thing-1","name":"a","secret_wo":"hunter2"})");
  server.UpgradeResourceState(ctx, &ureq, &uresp);
  ASSERT_EQ(errors(uresp.diagnostics()), "");
  EXPECT_TRUE(
      at(DecodeMsgpack(uresp.upgraded_state().msgpack(), typeOf("tftest_thing")), "secret_wo").isNull());
}

// An ephemeral resource: in the metadata and the schema (no id), validated,
// opened with its result, private data and renew time, renewed, closed; each
// failure a diagnostic, and a configuration not yet known opens nothing.
TEST_F(ServerTest, EphemeralResourcesOpenRenewAndClose) {
  tfplugin5::ProviderMetadata::Response meta;
  server.GetMetadata(ctx, nullptr, &meta);
  ASSERT_EQ(meta.ephemeral_resources_size(), 1);
  EXPECT_EQ(meta.ephemeral_resources(0).type_name(), "tftest_lease");
  tfplugin5::GetProviderSchema::Response schema;
  server.GetSchema(ctx, nullptr, &schema);
  std::map<std::string, const tfplugin5::Schema::Attribute*> attrs;
  for (const auto& a : schema.ephemeral_resource_schemas().at("tftest_lease").block().attributes())
    attrs[a.name()] = &a;
  // Name, ttl_ms and token.
  EXPECT_EQ(attrs.size(), 3u);  // no id
  EXPECT_TRUE(attrs.at("name")->required());
  EXPECT_TRUE(attrs.at("token")->computed());
  EXPECT_TRUE(attrs.at("token")->sensitive());

  ASSERT_EQ(configure(Value::Object({{"endpoint", S("mem://x")}, {"token", Value()}})), "");
  // BlockType, because an ephemeral resource has no id.
  const Type type = BlockType(def.ephemeralResources.at("tftest_lease").schema);
  // The token is computed, so a configuration always holds null for it.
  auto lease = [](Value name, Value ttl) {
    return Value::Object({{"name", std::move(name)}, {"ttl_ms", std::move(ttl)}, {"token", Value()}});
  };
  {
    tfplugin5::ValidateEphemeralResourceConfig::Request req;
    tfplugin5::ValidateEphemeralResourceConfig::Response resp;
    req.set_type_name("tftest_lease");
    req.mutable_config()->set_msgpack(EncodeMsgpack(lease(S("a"), Value::Number(2.5)), type));
    server.ValidateEphemeralResourceConfig(ctx, &req, &resp);
    EXPECT_EQ(errors(resp.diagnostics()),
              "ttl_ms: 2.5 is not a whole number within the range of a 64-bit integer");
    req.set_type_name("tftest_nope");
    // The response is used twice; without this the first error could still be in it.
    resp.Clear();
    server.ValidateEphemeralResourceConfig(ctx, &req, &resp);
    EXPECT_EQ(errors(resp.diagnostics()), "unknown ephemeral resource type \"tftest_nope\"");
  }
  auto open = [&](const Value& cfg) {
    tfplugin5::OpenEphemeralResource::Request req;
    tfplugin5::OpenEphemeralResource::Response resp;
    req.set_type_name("tftest_lease");
    req.mutable_config()->set_msgpack(EncodeMsgpack(cfg, type));
    server.OpenEphemeralResource(ctx, &req, &resp);
    return resp;
  };
  // A renewal gets the type and the private data but no configuration, so all it needs must have
  // been put into the private data at open.
  auto renew = [&](const std::string& priv) {
    tfplugin5::RenewEphemeralResource::Request req;
    tfplugin5::RenewEphemeralResource::Response resp;
    req.set_type_name("tftest_lease");
    // Protobuf adds the trailing underscore because private is a C++ keyword.
    req.set_private_(priv);
    server.RenewEphemeralResource(ctx, &req, &resp);
    return resp;
  };
  // Gives back only the error text, as a close has no other result to check.
  auto close = [&](const std::string& priv) {
    tfplugin5::CloseEphemeralResource::Request req;
    tfplugin5::CloseEphemeralResource::Response resp;
    req.set_type_name("tftest_lease");
    req.set_private_(priv);
    server.CloseEphemeralResource(ctx, &req, &resp);
    return errors(resp.diagnostics());
  };
  // Taken before the open, so the renew time is measured from a moment slightly earlier than the
  // server's own.
  const auto now = std::chrono::system_clock::now();
  auto opened = open(lease(S("a"), N(60000)));
  ASSERT_EQ(errors(opened.diagnostics()), "");
  const Value result = DecodeMsgpack(opened.result().msgpack(), type);
  const std::string token = at(result, "token").asString();
  EXPECT_EQ(token.rfind("lease-", 0), 0u);
  EXPECT_EQ(at(result, "name"), S("a"));
  // Token and lifetime in one string: enough to find the lease again and to work out the next
  // renew time.
  EXPECT_EQ(opened.private_(), token + ":60000");
  ASSERT_TRUE(opened.has_renew_at());
  // Joins seconds and nanoseconds into one duration and subtracts the start, which gives the time
  // from the open to the renewal.
  const auto renewIn = [&](const tfplugin5::Timestamp& t) {
    return std::chrono::seconds(t.seconds()) + std::chrono::nanoseconds(t.nanos()) - now.time_since_epoch();
  };
  // A ttl of 60000 ms is 60 s; a second on each side allows for rounding and a slow run.
  EXPECT_GE(renewIn(opened.renew_at()), std::chrono::seconds(59));
  EXPECT_LE(renewIn(opened.renew_at()), std::chrono::seconds(61));

  auto renewed = renew(opened.private_());
  EXPECT_EQ(errors(renewed.diagnostics()), "");
  EXPECT_TRUE(renewed.has_renew_at());
  // Order matters from here: this ends the lease, and the next two calls depend on its being
  // closed.
  EXPECT_EQ(close(opened.private_()), "");
  // The same private data worked before the close, so the failure is about the lease and not about
  // the string.
  EXPECT_EQ(errors(renew(opened.private_()).diagnostics()), token + " is not open");
  EXPECT_EQ(close(opened.private_()), token + " is not open");

  // Without a ttl: nothing to renew.
  auto plain = open(lease(S("b"), Value()));
  ASSERT_EQ(errors(plain.diagnostics()), "");
  EXPECT_FALSE(plain.has_renew_at());
  // The ttl left out stays null in the result instead of being filled with a 0.
  EXPECT_TRUE(at(DecodeMsgpack(plain.result().msgpack(), type), "ttl_ms").isNull());

  auto refused = open(lease(S("fail-open"), Value()));
  EXPECT_EQ(errors(refused.diagnostics()), "open refused: 100% fail-open");
  // With no lease there is nothing to renew or close, so neither private data nor a renew time may
  // come back.
  EXPECT_TRUE(refused.private_().empty());
  EXPECT_FALSE(refused.has_renew_at());

  auto later = open(lease(Value::Unknown(), Value()));
  EXPECT_EQ(errors(later.diagnostics()), "");
  // The result as a whole is unknown, not just its name, and there is no error: the callback waits
  // until the values are known.
  EXPECT_TRUE(DecodeMsgpack(later.result().msgpack(), type).isUnknown());
  // No private data, as nothing was opened that would have to be closed.
  EXPECT_TRUE(later.private_().empty());
}
