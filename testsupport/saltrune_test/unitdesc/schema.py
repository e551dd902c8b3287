"""The unit description's schema: demo/schema/unit.schema.json with the
fields of every protocol family and top-level section joined in, applied
before anything runs. Errors name the field (as a path such as
channels[0].rtus[1].protocol) and what was expected; unknown keys are
errors; missing fields that have a default get it."""
import copy
import json
import os
import re

from jsonschema import Draft202012Validator, RefResolver, validators

SCHEMA_DIR = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                           "demo", "schema"))
TOP = "unit.schema.json"


class DescriptionError(ValueError):
    """A description that does not follow the schema: .errors holds one
    "path: what is wrong" line per fault."""

    def __init__(self, source, errors):
        self.source = source
        self.errors = errors
        super().__init__("%s: %d error%s\n%s" % (source, len(errors), "" if len(errors) == 1 else "s",
                                                "\n".join("  " + e for e in errors)))


def _read(name):
    with open(os.path.join(SCHEMA_DIR, name)) as f:
        return json.load(f)


def _with_defaults(cls):
    """A validator class that fills a missing property with its default
    while it checks the instance (an invalid one is refused anyway)."""
    check_properties = cls.VALIDATORS["properties"]

    def properties(validator, props, instance, schema):
        if isinstance(instance, dict):
            for name, sub in props.items():
                if isinstance(sub, dict) and "default" in sub and name not in instance:
                    instance[name] = copy.deepcopy(sub["default"])
        yield from check_properties(validator, props, instance, schema)

    return validators.extend(cls, {"properties": properties})


FillingValidator = _with_defaults(Draft202012Validator)


def compose(families, sections):
    """The whole schema: families maps protocol name -> schema file,
    sections maps top-level key -> schema file."""
    top = _read(TOP)
    store = {}
    for name in sorted(set(families.values()) | set(sections.values())):
        store[name] = _read(name)
    rtu = top["$defs"]["rtu"]
    rtu["properties"]["protocol"] = {"enum": sorted(families)}
    branches = []
    for proto, name in sorted(families.items()):
        defs = store[name].get("$defs", {})
        ref = "%s#/$defs/%s" % (name, proto if proto in defs else "rtu")
        branches.append({"if": {"properties": {"protocol": {"const": proto}}, "required": ["protocol"]},
                         "then": {"$ref": ref}})
    rtu["allOf"] = branches
    rtu["unevaluatedProperties"] = False
    for key, name in sections.items():
        top["properties"][key] = {"$ref": "%s#/$defs/section" % name}
        section = store[name]["$defs"]["section"]
        if "default" in section:  # a section every unit has
            top["properties"][key]["default"] = copy.deepcopy(section["default"])
    top["additionalProperties"] = False
    return top, store


def _where(path):
    out = ""
    for p in path:
        out += "[%d]" % p if isinstance(p, int) else ("." if out else "") + str(p)
    return out or "(the description)"


UNEXPECTED = re.compile(r"\('(.*)' (?:was|were) unexpected\)")


def _text(e):
    if isinstance(e.schema, dict) and e.schema.get("writeOnly"):
        # A secret: what is wrong with it, never the value itself.
        want = e.schema.get("type", "") if e.validator == "type" else e.validator
        return "not a valid value (%s%s; the value is not shown)" % (e.validator, " " + want if want != e.validator else "")
    if e.validator == "enum":
        return "%r is not one of %s" % (e.instance, ", ".join(json.dumps(v) for v in e.validator_value))
    if e.validator == "const":
        return "%r is not %s" % (e.instance, json.dumps(e.validator_value))
    if e.validator == "required":
        return e.message.replace("is a required property", "is missing (a required field)")
    if e.validator == "pattern":
        return "%r does not have the expected form: %s" % (e.instance,
                                                          e.schema.get("description", "pattern " + e.validator_value))
    return e.message


def _resolve(store, name, ref):
    """The schema a $ref names, from the file name it is read in: (file,
    schema), or (file, {}) when it names nothing there."""
    where, _, pointer = ref.partition("#")
    name = where or name
    node = store.get(name, {})
    for part in filter(None, pointer.split("/")):
        node = node.get(part, {}) if isinstance(node, dict) else {}
    return name, node


def _fields(store, name, schema, depth=0):
    """Property names a schema allows through its properties, $ref and
    allOf, followed into other files of the store."""
    if not isinstance(schema, dict) or depth > 8:
        return set()
    out = set(schema.get("properties", {}))
    if "$ref" in schema:
        out |= _fields(store, *_resolve(store, name, schema["$ref"]), depth + 1)
    for sub in schema.get("allOf", []):
        out |= _fields(store, name, sub, depth + 1)
    return out


def _rtu_fields(top, store, families, proto):
    name = families[proto]
    defs = store[name].get("$defs", {})
    own = defs.get(proto, defs.get("rtu", {}))
    return set(top["$defs"]["rtu"]["properties"]) | _fields(store, name, own)


def check(desc, families, sections, source="description"):
    """Validates desc in place (defaults filled); DescriptionError lists
    every fault."""
    top, store = compose(families, sections)
    resolver = RefResolver(base_uri="", referrer=top, store=dict(store, **{TOP: top}))
    v = FillingValidator(top, resolver=resolver)
    errors = sorted(v.iter_errors(desc), key=lambda e: [str(p) for p in e.absolute_path])
    lines = []
    for e in errors:
        path = tuple(e.absolute_path)
        if e.validator == "unevaluatedProperties":
            # An RTU: a branch that fails leaves its fields unevaluated, so
            # the unknown ones are found from the protocol's own field list.
            proto = e.instance.get("protocol") if isinstance(e.instance, dict) else None
            if proto not in families:
                continue
            names = [n for n in e.instance if n not in _rtu_fields(top, store, families, proto)]
            for n in names:
                lines.append("%s: unknown key %r (not a field of protocol %r)" % (_where(path + (n,)), n, proto))
            continue
        if e.validator == "additionalProperties":
            m = UNEXPECTED.search(e.message)
            for n in (m.group(1).split("', '") if m else []):
                lines.append("%s: unknown key %r" % (_where(path + (n,)), n))
            continue
        lines.append("%s: %s" % (_where(path), _text(e)))
    if lines:
        raise DescriptionError(source, list(dict.fromkeys(lines)))
