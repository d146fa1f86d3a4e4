// Conformance of the plug-in host with the reference implementations of the
// other side: it launches the test provider through go-plugin (AutoMTLS,
// protocol 5) and drives protocol 5 with values encoded and decoded by
// go-cty's msgpack and JSON codecs. Where the plug-in and these libraries
// disagree, the plug-in is wrong.
package main

import (
	"bytes"
	"encoding/json"
	"flag"
	"fmt"
	"math/big"
	"os"
	"sort"
	"strings"

	"github.com/zclconf/go-cty/cty"
	ctyjson "github.com/zclconf/go-cty/cty/json"

	pb "zelvor.local/tfproto/tfplugin5"
)

const thingType = "tftest_thing"

func main() {
	binary := flag.String("plugin", "", "plug-in binary (the test provider)")
	schemaOnly := flag.Bool("schema-only", false, "check only what every provider must do: schema and provider block")
	providerAttrs := flag.String("provider-attrs", "", "with -schema-only: the provider block's attributes, comma-separated")
	sensitive := flag.String("sensitive", "", "with -schema-only: provider attributes that must be sensitive, comma-separated")
	flag.Parse()
	if *binary == "" {
		fmt.Fprintln(os.Stderr, "usage: conformance -plugin <binary>")
		os.Exit(2)
	}
	// go-plugin passes this process's environment on; the environment
	// default must come from the variable set for the plug-in alone.
	os.Unsetenv("TFTEST_ENDPOINT")
	client, provider, err := launch(*binary, []string{"TFTEST_ENDPOINT=mem://conformance"})
	if err != nil {
		fmt.Println("FAIL:", err)
		os.Exit(1)
	}
	if *schemaOnly {
		runSchema(provider, splitList(*providerAttrs), splitList(*sensitive))
	} else {
		run(provider)
	}
	client.Kill()
	check(client.Exited(), "the plug-in did not exit after the launcher's shutdown")

	if len(failures) > 0 {
		fmt.Printf("%d conformance check(s) failed\n", len(failures))
		os.Exit(1)
	}
	fmt.Println("conformance: all checks passed")
}

func run(p pb.ProviderClient) {
	c, cancel := ctx()
	defer cancel()

	// ---- GetSchema: every type must parse as cty's JSON type notation.
	schemaResp, err := p.GetSchema(c, &pb.GetProviderSchema_Request{})
	if !check(err == nil, "GetSchema: %v", err) || !noErrors("GetSchema", schemaResp.Diagnostics) {
		return
	}
	providerBlock := schemaResp.Provider.GetBlock()
	providerTy, err := impliedType(providerBlock)
	if !check(err == nil, "provider schema: %v", err) {
		return
	}
	thing := schemaResp.ResourceSchemas[thingType].GetBlock()
	if !check(thing != nil, "no resource type %s", thingType) {
		return
	}
	ty, err := impliedType(thing)
	if !check(err == nil, "%s schema: %v", thingType, err) {
		return
	}
	for name, want := range map[string]cty.Type{
		"id":     cty.String,
		"size":   cty.Number,
		"tags":   cty.Set(cty.String),
		"labels": cty.Map(cty.String),
		"nat":    cty.Map(cty.String),
	} {
		check(ty.HasAttribute(name) && ty.AttributeType(name).Equals(want),
			"%s.%s: type %s, want %s", thingType, name, typeName(ty, name), want.FriendlyName())
	}
	if id := attribute(thing, "id"); check(id != nil, "no id attribute") {
		check(id.Computed && !id.Required, "id is not a computed attribute")
	}
	if rule := nestedBlock(thing, "rule"); check(rule != nil, "no rule block") {
		check(rule.Nesting == pb.Schema_NestedBlock_LIST && rule.MaxItems == 2,
			"rule: nesting %v max_items %d, want LIST 2", rule.Nesting, rule.MaxItems)
	}

	// ---- PrepareProviderConfig, msgpack and JSON forms.
	providerCfg := object(providerBlock, map[string]cty.Value{"token": cty.StringVal("t0ken")})
	for _, form := range []struct {
		name string
		dv   *pb.DynamicValue
	}{{"msgpack", toMsgpack(providerCfg, providerTy)}, {"json", toJSON(providerCfg, providerTy)}} {
		resp, err := p.PrepareProviderConfig(c, &pb.PrepareProviderConfig_Request{Config: form.dv})
		if !check(err == nil, "PrepareProviderConfig (%s): %v", form.name, err) ||
			!noErrors("PrepareProviderConfig "+form.name, resp.Diagnostics) {
			continue
		}
		if prepared, ok := fromDynamic("prepared_config", resp.PreparedConfig, providerTy); ok {
			check(equal(get(prepared, "endpoint"), cty.StringVal("mem://conformance")),
				"prepared endpoint %s, want the environment default", show(get(prepared, "endpoint")))
			check(equal(get(prepared, "token"), cty.StringVal("t0ken")), "prepared token changed")
			providerCfg = prepared
		}
	}

	// ---- Configure.
	confResp, err := p.Configure(c, &pb.Configure_Request{TerraformVersion: "1.5.7", Config: toMsgpack(providerCfg, providerTy)})
	if !check(err == nil, "Configure: %v", err) || !noErrors("Configure", confResp.Diagnostics) {
		return
	}

	// Beyond float64 precision: must survive exactly, as cty holds numbers.
	bigInt := cty.NumberVal(new(big.Float).SetInt64(9007199254740993))

	// ---- Plan with unknowns everywhere they may occur.
	unknownCfg := object(thing, map[string]cty.Value{
		"name":   cty.UnknownVal(cty.String),
		"size":   bigInt,
		"tags":   cty.SetVal([]cty.Value{cty.StringVal("x"), cty.UnknownVal(cty.String)}),
		"labels": cty.MapVal(map[string]cty.Value{"k": cty.UnknownVal(cty.String)}),
		"nat":    cty.UnknownVal(cty.Map(cty.String)),
		"rule": cty.ListVal([]cty.Value{object(nestedBlock(thing, "rule").Block, map[string]cty.Value{
			"port": cty.UnknownVal(cty.Number),
		})}),
	})
	valResp, err := p.ValidateResourceTypeConfig(c, &pb.ValidateResourceTypeConfig_Request{TypeName: thingType, Config: toMsgpack(unknownCfg, ty)})
	if check(err == nil, "ValidateResourceTypeConfig: %v", err) {
		noErrors("ValidateResourceTypeConfig with unknowns", valResp.Diagnostics)
	}
	if planned, ok := plan(p, ty, cty.NullVal(ty), unknownCfg, unknownCfg); ok {
		check(get(planned, "name").RawEquals(cty.UnknownVal(cty.String)), "planned name %s, want unknown", show(get(planned, "name")))
		check(!get(planned, "id").IsKnown(), "planned id %s, want unknown on create", show(get(planned, "id")))
		check(equal(get(planned, "size"), bigInt), "planned size %s, want 9007199254740993", show(get(planned, "size")))
		check(!get(planned, "tags").IsWhollyKnown(), "the unknown tag was lost")
		check(!get(planned, "nat").IsKnown(), "the unknown nat map became known: %s", show(get(planned, "nat")))
		if rules := get(planned, "rule"); check(rules != cty.NilVal && rules.LengthInt() == 1, "planned rule: %s", show(rules)) {
			r := rules.Index(cty.NumberIntVal(0))
			check(!r.GetAttr("port").IsKnown(), "rule port became known")
			check(equal(r.GetAttr("proto"), cty.StringVal("tcp")), "rule proto default: %s", show(r.GetAttr("proto")))
		}
	}

	// ---- Create for real: plan, apply, read, upgrade.
	cfg := object(thing, map[string]cty.Value{
		"name":   cty.StringVal("conformance"),
		"size":   bigInt,
		"tags":   cty.SetVal([]cty.Value{cty.StringVal("b"), cty.StringVal("a")}),
		"labels": cty.MapVal(map[string]cty.Value{"team": cty.StringVal("net"), "tier": cty.StringVal("1")}),
		"nat":    cty.MapVal(map[string]cty.Value{"method": cty.StringVal("static"), "ip": cty.StringVal("192.0.2.1")}),
		"rule": cty.ListVal([]cty.Value{
			object(nestedBlock(thing, "rule").Block, map[string]cty.Value{"port": cty.NumberIntVal(80)}),
			object(nestedBlock(thing, "rule").Block, map[string]cty.Value{"port": cty.NumberIntVal(443), "proto": cty.StringVal("udp")}),
		}),
	})
	planned, ok := plan(p, ty, cty.NullVal(ty), cfg, cfg)
	if !ok {
		return
	}
	state, ok := apply(p, ty, cty.NullVal(ty), planned, cfg)
	if !ok {
		return
	}
	check(state.IsWhollyKnown(), "new state has unknown values: %s", show(state))
	check(get(state, "id").Type() == cty.String && get(state, "id").IsKnown() && get(state, "id").AsString() != "",
		"new state has no id: %s", show(state))
	check(equal(get(state, "size"), bigInt), "stored size %s, want 9007199254740993", show(get(state, "size")))
	check(equal(get(state, "tags"), cty.SetVal([]cty.Value{cty.StringVal("a"), cty.StringVal("b")})), "tags: %s", show(get(state, "tags")))
	check(equal(get(state, "nat"), get(cfg, "nat")), "nat: %s", show(get(state, "nat")))
	check(equal(get(state, "labels"), get(cfg, "labels")), "labels: %s", show(get(state, "labels")))
	check(equal(get(state, "endpoint_seen"), cty.StringVal("mem://conformance")), "endpoint_seen: %s", show(get(state, "endpoint_seen")))
	if rules := get(state, "rule"); check(rules.LengthInt() == 2, "rules: %s", show(rules)) {
		check(equal(rules.Index(cty.NumberIntVal(0)), cty.ObjectVal(map[string]cty.Value{
			"port": cty.NumberIntVal(80), "proto": cty.StringVal("tcp"), "zone": cty.NullVal(cty.String),
		})), "rule 0: %s", show(rules.Index(cty.NumberIntVal(0))))
	}

	readResp, err := p.ReadResource(c, &pb.ReadResource_Request{TypeName: thingType, CurrentState: toMsgpack(state, ty)})
	if check(err == nil, "ReadResource: %v", err) && noErrors("ReadResource", readResp.Diagnostics) {
		if read, ok := fromDynamic("ReadResource new_state", readResp.NewState, ty); ok {
			check(equal(read, state), "read differs from the applied state:\n  %s\n  %s", show(read), show(state))
		}
	}

	// ---- A data source: its computed list of blocks is an attribute, an
	// unknown argument passes validation, and a read by name decodes with
	// cty's types and holds what the resource holds.
	if dsBlock := schemaResp.DataSourceSchemas[thingType].GetBlock(); check(dsBlock != nil, "no data source %s", thingType) {
		dsTy, err := impliedType(dsBlock)
		if check(err == nil, "data source schema: %v", err) {
			check(nestedBlock(dsBlock, "rule") == nil && dsTy.AttributeType("rule").IsListType(),
				"data source rule: %s, want a list attribute", typeName(dsTy, "rule"))
			unknown := object(dsBlock, map[string]cty.Value{"name": cty.UnknownVal(cty.String)})
			vResp, err := p.ValidateDataSourceConfig(c, &pb.ValidateDataSourceConfig_Request{TypeName: thingType, Config: toMsgpack(unknown, dsTy)})
			if check(err == nil, "ValidateDataSourceConfig: %v", err) {
				noErrors("ValidateDataSourceConfig with an unknown name", vResp.Diagnostics)
			}
			byName := object(dsBlock, map[string]cty.Value{"name": get(cfg, "name")})
			rResp, err := p.ReadDataSource(c, &pb.ReadDataSource_Request{TypeName: thingType, Config: toMsgpack(byName, dsTy)})
			if check(err == nil, "ReadDataSource: %v", err) && noErrors("ReadDataSource", rResp.Diagnostics) {
				if got, ok := fromDynamic("ReadDataSource state", rResp.State, dsTy); ok {
					for _, name := range []string{"id", "name", "size", "tags", "rule"} {
						check(equal(get(got, name), get(state, name)), "data source %s: %s, resource %s", name, show(get(got, name)), show(get(state, name)))
					}
				}
			}
		}
	}

	raw, err := ctyjson.Marshal(state, ty)
	if check(err == nil, "json.Marshal state: %v", err) {
		upResp, err := p.UpgradeResourceState(c, &pb.UpgradeResourceState_Request{
			TypeName: thingType, Version: schemaResp.ResourceSchemas[thingType].Version, RawState: &pb.RawState{Json: raw},
		})
		if check(err == nil, "UpgradeResourceState: %v", err) && noErrors("UpgradeResourceState", upResp.Diagnostics) {
			if up, ok := fromDynamic("upgraded_state", upResp.UpgradedState, ty); ok {
				check(equal(up, state), "upgraded state differs:\n  %s\n  %s", show(up), show(state))
			}
		}
	}

	// ---- State written by another schema: an attribute since removed is
	// dropped and one since added is null, as SDK-style providers upgrade.
	if raw, err := ctyjson.Marshal(state, ty); check(err == nil, "json.Marshal: %v", err) {
		var m map[string]interface{}
		dec := json.NewDecoder(bytes.NewReader(raw))
		dec.UseNumber() // keep 9007199254740993 as it is
		_ = dec.Decode(&m)
		m["obsolete"] = "x"
		delete(m, "comments")
		old, _ := json.Marshal(m)
		upResp, err := p.UpgradeResourceState(c, &pb.UpgradeResourceState_Request{
			TypeName: thingType, Version: schemaResp.ResourceSchemas[thingType].Version, RawState: &pb.RawState{Json: old},
		})
		if check(err == nil, "UpgradeResourceState (other schema): %v", err) && noErrors("UpgradeResourceState other schema", upResp.Diagnostics) {
			if up, ok := fromDynamic("upgraded_state", upResp.UpgradedState, ty); ok {
				check(equal(up, setAttr(state, "comments", cty.NullVal(cty.String))), "upgraded from another schema: %s", show(up))
			}
		}
	}

	// ---- Integers at the edges of int64 come back from the raw JSON state
	// exactly (a detour through float64 would lose them).
	for _, text := range []string{"9223372036854775807", "-9223372036854775808", "-17", "0"} {
		n, _ := cty.ParseNumberVal(text)
		raw, err := ctyjson.Marshal(setAttr(state, "size", n), ty)
		if !check(err == nil, "json.Marshal: %v", err) {
			continue
		}
		upResp, err := p.UpgradeResourceState(c, &pb.UpgradeResourceState_Request{
			TypeName: thingType, Version: schemaResp.ResourceSchemas[thingType].Version, RawState: &pb.RawState{Json: raw},
		})
		if check(err == nil, "UpgradeResourceState (size %s): %v", text, err) && noErrors("UpgradeResourceState size "+text, upResp.Diagnostics) {
			if up, ok := fromDynamic("upgraded_state", upResp.UpgradedState, ty); ok {
				check(equal(get(up, "size"), n), "size %s came back as %s", text, show(get(up, "size")))
			}
		}
	}

	// ---- Numbers cty encodes as float64 or, beyond float64's precision, as
	// decimal text must decode exactly. size is an int attribute, so each is
	// refused with a diagnostic that names the attribute and quotes the number
	// as decoded; a misread number would quote another value.
	for _, tc := range []struct{ text, quoted string }{
		{"2.5", "2.5"}, {"-0.125", "-0.125"}, {"0.1", "0.1"},
		{"12345678901234567890123", "12345678901234567890123"},
		{"1e30", "1000000000000000000000000000000"},
	} {
		n, _ := cty.ParseNumberVal(tc.text)
		numCfg := setAttr(cfg, "size", n)
		c, cancel := ctx()
		resp, err := p.PlanResourceChange(c, &pb.PlanResourceChange_Request{
			TypeName: thingType, PriorState: toMsgpack(cty.NullVal(ty), ty),
			ProposedNewState: toMsgpack(numCfg, ty), Config: toMsgpack(numCfg, ty),
		})
		cancel()
		if check(err == nil, "PlanResourceChange (size %s): %v", tc.text, err) {
			check(hasError(resp.Diagnostics, "size: "+tc.quoted+" is not a whole number"),
				"size %s: want a diagnostic quoting %s, got %v", tc.text, tc.quoted, resp.Diagnostics)
		}
	}

	// ---- Plan again with the same configuration: no change.
	if again, ok := plan(p, ty, state, ProposedNew(state, cfg, thing), cfg); ok {
		check(equal(again, state), "second plan shows a change:\n  %s\n  %s", show(again), show(state))
	}

	// ---- A forces-replacement change names its path.
	moved := setAttr(cfg, "zone", cty.StringVal("z2"))
	resp, err := p.PlanResourceChange(c, &pb.PlanResourceChange_Request{
		TypeName: thingType, PriorState: toMsgpack(state, ty),
		ProposedNewState: toMsgpack(ProposedNew(state, moved, thing), ty), Config: toMsgpack(moved, ty),
	})
	if check(err == nil, "PlanResourceChange (zone): %v", err) && noErrors("PlanResourceChange zone", resp.Diagnostics) {
		found := false
		for _, path := range resp.RequiresReplace {
			if len(path.Steps) == 1 && path.Steps[0].GetAttributeName() == "zone" {
				found = true
			}
		}
		check(found, "requires_replace %v does not name zone", resp.RequiresReplace)
	}

	// ---- Update in place.
	updCfg := setAttr(cfg, "labels", cty.MapVal(map[string]cty.Value{"team": cty.StringVal("ops")}))
	if planned, ok := plan(p, ty, state, ProposedNew(state, updCfg, thing), updCfg); ok {
		check(equal(get(planned, "id"), get(state, "id")), "update plan changed the id")
		if updated, ok := apply(p, ty, state, planned, updCfg); ok {
			check(equal(get(updated, "labels"), get(updCfg, "labels")), "updated labels: %s", show(get(updated, "labels")))
			state = updated
		}
	}

	// ---- Destroy; a read afterwards finds nothing.
	if gone, ok := apply(p, ty, state, cty.NullVal(ty), cty.NullVal(ty)); ok {
		check(gone.IsNull(), "state after destroy is not null: %s", show(gone))
	}
	readResp, err = p.ReadResource(c, &pb.ReadResource_Request{TypeName: thingType, CurrentState: toMsgpack(state, ty)})
	if check(err == nil, "ReadResource after destroy: %v", err) && noErrors("ReadResource after destroy", readResp.Diagnostics) {
		if after, ok := fromDynamic("ReadResource new_state after destroy", readResp.NewState, ty); ok {
			check(after.IsNull(), "a destroyed object reads as %s", show(after))
		}
	}

	// ---- Stop, as Terraform sends it on an interrupt: answered, no error.
	stopResp, err := p.Stop(c, &pb.Stop_Request{})
	if check(err == nil, "Stop: %v", err) {
		check(stopResp.Error == "", "Stop: %s", stopResp.Error)
	}
}

// runSchema checks any provider: every type parses as cty's type notation,
// every resource has the computed string id SDK-style providers have, the
// provider block has none, and an empty provider block prepares to a value
// cty can read.
func runSchema(p pb.ProviderClient, wantAttrs, wantSensitive []string) {
	c, cancel := ctx()
	defer cancel()
	resp, err := p.GetSchema(c, &pb.GetProviderSchema_Request{})
	if !check(err == nil, "GetSchema: %v", err) || !noErrors("GetSchema", resp.Diagnostics) {
		return
	}
	providerTy, err := impliedType(resp.Provider.GetBlock())
	if !check(err == nil, "provider schema: %v", err) {
		return
	}
	check(attribute(resp.Provider.GetBlock(), "id") == nil, "the provider block has an id attribute")
	if len(wantAttrs) > 0 {
		var got []string
		for _, a := range resp.Provider.GetBlock().Attributes {
			got = append(got, a.Name)
		}
		sort.Strings(got)
		sort.Strings(wantAttrs)
		check(strings.Join(got, ",") == strings.Join(wantAttrs, ","), "provider attributes %v, want %v", got, wantAttrs)
	}
	for _, name := range wantSensitive {
		a := attribute(resp.Provider.GetBlock(), name)
		check(a != nil && a.Sensitive, "provider attribute %s is not sensitive", name)
	}
	check(len(resp.ResourceSchemas) > 0, "no resource types")
	for name, s := range resp.ResourceSchemas {
		_, err := impliedType(s.GetBlock())
		check(err == nil, "%s: %v", name, err)
		id := attribute(s.GetBlock(), "id")
		check(id != nil && id.Computed && string(id.Type) == `"string"`, "%s: no computed string id", name)
	}
	empty := object(resp.Provider.GetBlock(), nil)
	prep, err := p.PrepareProviderConfig(c, &pb.PrepareProviderConfig_Request{Config: toMsgpack(empty, providerTy)})
	if check(err == nil, "PrepareProviderConfig: %v", err) && noErrors("PrepareProviderConfig", prep.Diagnostics) {
		fromDynamic("prepared_config", prep.PreparedConfig, providerTy)
	}
}

func plan(p pb.ProviderClient, ty cty.Type, prior, proposed, cfg cty.Value) (cty.Value, bool) {
	c, cancel := ctx()
	defer cancel()
	resp, err := p.PlanResourceChange(c, &pb.PlanResourceChange_Request{
		TypeName: thingType, PriorState: toMsgpack(prior, ty), ProposedNewState: toMsgpack(proposed, ty), Config: toMsgpack(cfg, ty),
	})
	if !check(err == nil, "PlanResourceChange: %v", err) || !noErrors("PlanResourceChange", resp.Diagnostics) {
		return cty.NilVal, false
	}
	check(resp.LegacyTypeSystem, "PlanResourceChange: legacy_type_system not set")
	return fromDynamic("planned_state", resp.PlannedState, ty)
}

func apply(p pb.ProviderClient, ty cty.Type, prior, planned, cfg cty.Value) (cty.Value, bool) {
	c, cancel := ctx()
	defer cancel()
	resp, err := p.ApplyResourceChange(c, &pb.ApplyResourceChange_Request{
		TypeName: thingType, PriorState: toMsgpack(prior, ty), PlannedState: toMsgpack(planned, ty), Config: toMsgpack(cfg, ty),
	})
	if !check(err == nil, "ApplyResourceChange: %v", err) || !noErrors("ApplyResourceChange", resp.Diagnostics) {
		return cty.NilVal, false
	}
	return fromDynamic("ApplyResourceChange new_state", resp.NewState, ty)
}

// ProposedNew as Terraform computes it for this flat schema: the
// configuration, with prior values for computed attributes it leaves null.
func ProposedNew(prior, cfg cty.Value, b *pb.Schema_Block) cty.Value {
	out := cfg.AsValueMap()
	for _, a := range b.Attributes {
		if a.Computed && out[a.Name].IsNull() && !prior.IsNull() {
			out[a.Name] = prior.GetAttr(a.Name)
		}
	}
	return cty.ObjectVal(out)
}

func splitList(s string) []string {
	if s == "" {
		return nil
	}
	return strings.Split(s, ",")
}

func setAttr(obj cty.Value, name string, v cty.Value) cty.Value {
	m := obj.AsValueMap()
	m[name] = v
	return cty.ObjectVal(m)
}

func typeName(ty cty.Type, name string) string {
	if !ty.HasAttribute(name) {
		return "<none>"
	}
	return ty.AttributeType(name).FriendlyName()
}
