package main

// Plumbing: launching through go-plugin, schema to cty types, values in and
// out through cty's codecs, and the record of failed checks.

import (
	"context"
	"fmt"
	"os"
	"os/exec"
	"strings"
	"time"

	hclog "github.com/hashicorp/go-hclog"
	plugin "github.com/hashicorp/go-plugin"
	"github.com/zclconf/go-cty/cty"
	ctyjson "github.com/zclconf/go-cty/cty/json"
	"github.com/zclconf/go-cty/cty/msgpack"
	"google.golang.org/grpc"

	pb "zelvor.local/tfproto/tfplugin5"
)

// Terraform's handshake for provider plug-ins.
var handshake = plugin.HandshakeConfig{
	ProtocolVersion:  5,
	MagicCookieKey:   "TF_PLUGIN_MAGIC_COOKIE",
	MagicCookieValue: "d602bf8f470bc67ca7faa0386276bbdd4330efaf76d1a219cb4d6991ca9872b2",
}

type providerPlugin struct {
	plugin.NetRPCUnsupportedPlugin
}

func (providerPlugin) GRPCServer(*plugin.GRPCBroker, *grpc.Server) error {
	return fmt.Errorf("this program is only a client")
}

func (providerPlugin) GRPCClient(_ context.Context, _ *plugin.GRPCBroker, c *grpc.ClientConn) (interface{}, error) {
	return pb.NewProviderClient(c), nil
}

// launch starts the binary as Terraform does: go-plugin, AutoMTLS, gRPC,
// protocol 5 offered among the versions Terraform knows.
func launch(binary string, env []string) (*plugin.Client, pb.ProviderClient, error) {
	cmd := exec.Command(binary)
	cmd.Env = append(os.Environ(), env...)
	client := plugin.NewClient(&plugin.ClientConfig{
		HandshakeConfig: handshake,
		VersionedPlugins: map[int]plugin.PluginSet{
			5: {"provider": providerPlugin{}},
		},
		Cmd:              cmd,
		AllowedProtocols: []plugin.Protocol{plugin.ProtocolGRPC},
		AutoMTLS:         true,
		StartTimeout:     20 * time.Second,
		Logger: hclog.New(&hclog.LoggerOptions{
			Name:   "plugin",
			Level:  hclog.Warn,
			Output: os.Stderr,
		}),
	})
	rpc, err := client.Client()
	if err != nil {
		client.Kill()
		return nil, nil, fmt.Errorf("launch: %v", err)
	}
	raw, err := rpc.Dispense("provider")
	if err != nil {
		client.Kill()
		return nil, nil, fmt.Errorf("dispense: %v", err)
	}
	if v := client.NegotiatedVersion(); v != 5 {
		client.Kill()
		return nil, nil, fmt.Errorf("negotiated protocol %d, want 5", v)
	}
	return client, raw.(pb.ProviderClient), nil
}

// ---------------------------------------------------------------- checks

var failures []string

func failf(format string, args ...interface{}) {
	msg := fmt.Sprintf(format, args...)
	failures = append(failures, msg)
	fmt.Println("FAIL:", msg)
}

func check(ok bool, format string, args ...interface{}) bool {
	if !ok {
		failf(format, args...)
	}
	return ok
}

func noErrors(what string, diags []*pb.Diagnostic) bool {
	var errs []string
	for _, d := range diags {
		if d.Severity != pb.Diagnostic_WARNING {
			errs = append(errs, d.Summary+": "+d.Detail)
		}
	}
	return check(len(errs) == 0, "%s: error diagnostics: %s", what, strings.Join(errs, "; "))
}

func hasError(diags []*pb.Diagnostic, text string) bool {
	for _, d := range diags {
		if d.Severity == pb.Diagnostic_ERROR && strings.Contains(d.Summary+" "+d.Detail, text) {
			return true
		}
	}
	return false
}

func ctx() (context.Context, context.CancelFunc) {
	return context.WithTimeout(context.Background(), 30*time.Second)
}

// ---------------------------------------------------------------- schemas

type blockSchema struct {
	raw *pb.Schema_Block
	ty  cty.Type
}

func impliedType(b *pb.Schema_Block) (cty.Type, error) {
	attrs := map[string]cty.Type{}
	for _, a := range b.Attributes {
		t, err := ctyjson.UnmarshalType(a.Type)
		if err != nil {
			return cty.NilType, fmt.Errorf("attribute %s: type %s: %v", a.Name, a.Type, err)
		}
		attrs[a.Name] = t
	}
	for _, nb := range b.BlockTypes {
		inner, err := impliedType(nb.Block)
		if err != nil {
			return cty.NilType, fmt.Errorf("block %s: %v", nb.TypeName, err)
		}
		switch nb.Nesting {
		case pb.Schema_NestedBlock_LIST:
			attrs[nb.TypeName] = cty.List(inner)
		case pb.Schema_NestedBlock_SET:
			attrs[nb.TypeName] = cty.Set(inner)
		case pb.Schema_NestedBlock_MAP:
			attrs[nb.TypeName] = cty.Map(inner)
		case pb.Schema_NestedBlock_SINGLE, pb.Schema_NestedBlock_GROUP:
			attrs[nb.TypeName] = inner
		default:
			return cty.NilType, fmt.Errorf("block %s: nesting %v", nb.TypeName, nb.Nesting)
		}
	}
	return cty.Object(attrs), nil
}

func attribute(b *pb.Schema_Block, name string) *pb.Schema_Attribute {
	for _, a := range b.Attributes {
		if a.Name == name {
			return a
		}
	}
	return nil
}

func nestedBlock(b *pb.Schema_Block, name string) *pb.Schema_NestedBlock {
	for _, nb := range b.BlockTypes {
		if nb.TypeName == name {
			return nb
		}
	}
	return nil
}

// object builds a configuration object as Terraform's decoder does: the given
// values, null for other attributes, empty collections for absent blocks.
func object(b *pb.Schema_Block, vals map[string]cty.Value) cty.Value {
	ty, err := impliedType(b)
	if err != nil {
		panic(err)
	}
	out := map[string]cty.Value{}
	for name, t := range ty.AttributeTypes() {
		if v, ok := vals[name]; ok {
			out[name] = v
			continue
		}
		out[name] = cty.NullVal(t)
		if nb := nestedBlock(b, name); nb != nil {
			switch nb.Nesting {
			case pb.Schema_NestedBlock_LIST:
				out[name] = cty.ListValEmpty(t.ElementType())
			case pb.Schema_NestedBlock_SET:
				out[name] = cty.SetValEmpty(t.ElementType())
			case pb.Schema_NestedBlock_MAP:
				out[name] = cty.MapValEmpty(t.ElementType())
			}
		}
	}
	for name := range vals {
		if _, ok := out[name]; !ok || !ty.HasAttribute(name) {
			panic("no attribute " + name)
		}
	}
	return cty.ObjectVal(out)
}

// ---------------------------------------------------------------- values

func toMsgpack(v cty.Value, ty cty.Type) *pb.DynamicValue {
	b, err := msgpack.Marshal(v, ty)
	if err != nil {
		panic(fmt.Sprintf("msgpack.Marshal: %v", err))
	}
	return &pb.DynamicValue{Msgpack: b}
}

func toJSON(v cty.Value, ty cty.Type) *pb.DynamicValue {
	b, err := ctyjson.Marshal(v, ty)
	if err != nil {
		panic(fmt.Sprintf("json.Marshal: %v", err))
	}
	return &pb.DynamicValue{Json: b}
}

// fromDynamic decodes what the plug-in sent, as Terraform does: msgpack, or
// JSON when only that is given.
func fromDynamic(what string, dv *pb.DynamicValue, ty cty.Type) (cty.Value, bool) {
	if dv == nil {
		failf("%s: no value", what)
		return cty.NilVal, false
	}
	var v cty.Value
	var err error
	switch {
	case len(dv.Msgpack) > 0:
		v, err = msgpack.Unmarshal(dv.Msgpack, ty)
	case len(dv.Json) > 0:
		v, err = ctyjson.Unmarshal(dv.Json, ty)
	default:
		failf("%s: empty DynamicValue", what)
		return cty.NilVal, false
	}
	if err != nil {
		failf("%s: cty cannot decode the plug-in's value: %v", what, err)
		return cty.NilVal, false
	}
	return v, true
}

func equal(a, b cty.Value) bool {
	if a.IsNull() || b.IsNull() {
		return a.IsNull() && b.IsNull()
	}
	if !a.IsWhollyKnown() || !b.IsWhollyKnown() {
		return a.RawEquals(b)
	}
	eq := a.Equals(b)
	return eq.IsKnown() && eq.True()
}

func show(v cty.Value) string {
	if v == cty.NilVal {
		return "<nil>"
	}
	if !v.IsWhollyKnown() {
		return v.GoString()
	}
	b, err := ctyjson.Marshal(v, v.Type())
	if err != nil {
		return v.GoString()
	}
	return string(b)
}

func get(v cty.Value, name string) cty.Value {
	if v.IsNull() || !v.IsKnown() || !v.Type().IsObjectType() || !v.Type().HasAttribute(name) {
		return cty.NilVal
	}
	return v.GetAttr(name)
}
