"""The package's function objects against the same functions written in Python: introspection,
settable attributes, binding, wrapping, copying and the interpreter's argument errors."""
import contextlib
import copy
import functools
import importlib
import inspect
import io
import pickle
import re
import sys
import types
import unittest

# The module itself: the root's attribute of that name is the function.
WS = importlib.import_module("dravel.write_source")


# The same signatures and qualified names, written in Python. Each records how it was bound.
BOUND = []


def write_source(m):
    BOUND.append((m,))


def write_source_minted(m, nodec: bool = False):
    BOUND.append((m, bool(nodec)))


class MyClass:
    def f(self):
        pass


PAIRS = [
    (WS.write_source, write_source),
    (WS.write_source_minted, write_source_minted),
    (WS.MyClass.f, MyClass.f),
]


class StrName(str):
    pass


def outcome_of(function, args, kwargs):
    """The exception type and message of a call, or None when it returns."""
    try:
        function(*args, **kwargs)
    except Exception as e:
        return type(e).__name__, str(e)
    return None


def outcome(function, *args, **kwargs):
    return outcome_of(function, args, kwargs)


def native_binding(native, *args, **kwargs):
    """What a native listing was called with, in the twins' form: m, and whether nodec was true."""
    calls = []
    real = WS.inspect
    WS.inspect = types.SimpleNamespace(getsource=lambda m: calls.append(m) or "@decorator\nbody")
    out = io.StringIO()
    try:
        with contextlib.redirect_stdout(out):
            native(*args, **kwargs)
    finally:
        WS.inspect = real
    if native is WS.write_source:
        return (calls[0],)
    return calls[0], "@decorator" not in out.getvalue()


class IntrospectionTest(unittest.TestCase):
    def test_attributes_as_python_gives_them(self):
        for native, twin in PAIRS:
            with self.subTest(native.__qualname__):
                for attr in ("__name__", "__qualname__", "__doc__", "__defaults__", "__kwdefaults__",
                             "__annotations__", "__dict__"):
                    self.assertEqual(getattr(native, attr), getattr(twin, attr), attr)
                self.assertEqual(native.__module__, "dravel.write_source")
                self.assertIs(native.__globals__, vars(WS))
                self.assertEqual(str(inspect.signature(native)), str(inspect.signature(twin)))
                self.assertEqual(inspect.signature(native), inspect.signature(twin))
                self.assertEqual(inspect.getfullargspec(native), inspect.getfullargspec(twin))
                self.assertEqual(native.__code__.co_varnames, twin.__code__.co_varnames)
                self.assertEqual(native.__code__.co_argcount, twin.__code__.co_argcount)
                self.assertEqual(native.__code__.co_name, twin.__code__.co_name)
                self.assertFalse(inspect.isgeneratorfunction(native))
                self.assertFalse(inspect.iscoroutinefunction(native))
                self.assertRegex(repr(native), "^<function %s at 0x[0-9a-f]+>$" % re.escape(twin.__qualname__))
        self.assertEqual(WS.write_source_minted.__annotations__, {"nodec": bool})
        self.assertEqual(WS.write_source_minted.__defaults__, (False,))

    def test_copy_and_pickle_give_the_same_object(self):
        for native, twin in PAIRS:
            with self.subTest(native.__qualname__):
                self.assertIs(copy.copy(native), native)
                self.assertIs(copy.deepcopy({"f": native})["f"], native)
                for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
                    self.assertIs(pickle.loads(pickle.dumps(native, protocol)), native)
                    self.assertIs(pickle.loads(pickle.dumps(twin, protocol)), twin)


class SettableAttributesTest(unittest.TestCase):
    ATTRS = ("__name__", "__qualname__", "__doc__", "__module__", "__defaults__", "__kwdefaults__",
             "__annotations__")

    def setUp(self):
        self.saved = {}
        for native, twin in PAIRS:
            for f in (native, twin):
                self.saved[f] = ({a: getattr(f, a) for a in self.ATTRS}, dict(f.__dict__))
                self.addCleanup(self.reset, f)

    def reset(self, f):
        attrs, namespace = self.saved[f]
        for a, v in attrs.items():
            setattr(f, a, dict(v) if isinstance(v, dict) else v)
        f.__dict__ = dict(namespace)

    def test_setting_and_deleting(self):
        values = {
            "__name__": ["renamed", 1, None],
            "__qualname__": ["Other.renamed", b"x", None],
            "__doc__": ["a text", 3, None],
            "__module__": ["elsewhere", None],
            "__defaults__": [(True,), [True], None, ()],
            "__kwdefaults__": [{"k": 1}, [1], None],
            "__annotations__": [{"m": int}, 1, None],
            "__dict__": [{"tag": 1}, 1, None],
            "__globals__": [{}],
            "tag": [1, "x"],
        }

        def after(f, attr):
            if attr == "__globals__":
                return f.__globals__ is vars(sys.modules[f.__module__])
            return outcome(getattr, f, attr) or repr(getattr(f, attr))

        for native, twin in PAIRS:
            for attr, tries in values.items():
                for value in tries:
                    with self.subTest(function=twin.__qualname__, attr=attr, value=value):
                        self.reset(native), self.reset(twin)
                        results = [(outcome(setattr, f, attr, value), after(f, attr)) for f in (native, twin)]
                        self.assertEqual(results[0], results[1])
                        # and then deleted
                        results = [(outcome(delattr, f, attr), after(f, attr)) for f in (native, twin)]
                        self.assertEqual(results[0], results[1])
                with self.subTest(function=twin.__qualname__, attr=attr, deleted=True):
                    self.reset(native), self.reset(twin)
                    results = [(outcome(delattr, f, attr), after(f, attr)) for f in (native, twin)]
                    self.assertEqual(results[0], results[1])

    def test_free_attributes_live_in_dict(self):
        for native, twin in PAIRS:
            with self.subTest(native.__qualname__):
                for f in (native, twin):
                    f.tag = "t"
                    f.__dict__["other"] = 2
                self.assertEqual(native.__dict__, twin.__dict__)
                self.assertEqual((native.tag, native.other), ("t", 2))
                self.assertEqual(outcome(getattr, native, "nothing"),
                                 ("AttributeError", "'function' object has no attribute 'nothing'"))
                self.assertEqual(outcome(getattr, native, "nothing"), outcome(getattr, twin, "nothing"))

    def test_changed_attributes_change_later_calls(self):
        native, twin = WS.write_source_minted, write_source_minted
        for f in (native, twin):
            f.__defaults__ = (True,)
        BOUND.clear()
        twin("m")
        self.assertEqual(native_binding(native, "m"), BOUND[-1])
        self.assertEqual(str(inspect.signature(native)), str(inspect.signature(twin)))
        # A tuple longer than the parameters gives them its last entries.
        for f in (native, twin):
            f.__defaults__ = ("first", "second", "third")
        twin()
        self.assertEqual(native_binding(native), BOUND[-1])
        self.assertEqual(BOUND[-1], ("second", True))
        self.assertEqual(outcome(native, 1, 2, 3), outcome(twin, 1, 2, 3))
        for f in (native, twin):
            f.__defaults__ = ()
        self.assertEqual(outcome(native), outcome(twin))
        self.assertEqual(outcome(native), ("TypeError", "write_source_minted() missing 2 required positional "
                                                        "arguments: 'm' and 'nodec'"))
        self.assertEqual(outcome(native, 1, 2, 3), outcome(twin, 1, 2, 3))
        for f in (native, twin):
            f.__defaults__ = None
            f.__qualname__ = "Somewhere.else"
        self.assertEqual(outcome(native, 1), outcome(twin, 1))
        self.assertEqual(outcome(native, 1)[1], "Somewhere.else() missing 1 required positional argument: 'nodec'")


class ArgumentErrorsTest(unittest.TestCase):
    def test_messages_match_python(self):
        calls = {
            "write_source": [((), {}), ((1, 2), {}), ((1,), {"m": 2}), ((), {"x": 1}), ((1,), {"x": 1}),
                             ((1, 2), {"m": 3}), ((1, 2), {"x": 3}), ((), {"m": 1, "x": 2}),
                             ((), {1: 2}), ((), {"m": 1, "M": 2}), ((1,), {"\udcff": 2})],
            "write_source_minted": [((), {}), ((1, 2, 3), {}), ((1, 2, 3, 4), {}), ((), {"nodec": True}),
                                    ((1,), {"m": 2}), ((1, 2), {"nodec": 3}), ((1,), {"nodec": 1, "other": 2}),
                                    ((1, 2, 3), {"nodec": 1}), ((1, 2, 3), {"zz": 1}), ((), {"nodec": 1, "x": 1})],
            "MyClass.f": [((), {}), ((1, 2), {}), ((1,), {"self": 2}), ((), {"this": 1}), ((1, 2, 3), {})],
        }
        for native, twin in PAIRS:
            for args, kwargs in calls[twin.__qualname__]:
                with self.subTest(function=twin.__qualname__, args=args, kwargs=kwargs):
                    expected = outcome_of(twin, args, kwargs)
                    self.assertIsNotNone(expected)
                    self.assertEqual(outcome_of(native, args, kwargs), expected)

    def test_bound_method_messages(self):
        for obj in (WS.MyClass(), MyClass()):
            with self.subTest(type(obj).__module__):
                self.assertIsNone(obj.f())
        cases = [((1,), {}), ((1, 2), {}), ((), {"self": 1}), ((), {"x": 1})]
        for args, kwargs in cases:
            with self.subTest(args=args, kwargs=kwargs):
                expected = outcome(MyClass().f, *args, **kwargs)
                self.assertIsNotNone(expected)
                self.assertEqual(outcome(WS.MyClass().f, *args, **kwargs), expected)
                # Through a variable, not the attribute call the interpreter optimises.
                bound = WS.MyClass().f
                self.assertEqual(outcome(bound, *args, **kwargs), expected)
        self.assertEqual(outcome(WS.MyClass().f, 1),
                         ("TypeError", "MyClass.f() takes 1 positional argument but 2 were given"))

    def test_successful_binding(self):
        calls = [(WS.write_source, write_source, (1,), {}), (WS.write_source, write_source, (), {"m": 1}),
                 (WS.write_source_minted, write_source_minted, (1,), {}),
                 (WS.write_source_minted, write_source_minted, (1, True), {}),
                 (WS.write_source_minted, write_source_minted, (1,), {"nodec": 1}),
                 (WS.write_source_minted, write_source_minted, (), {"nodec": [], "m": 2}),
                 (WS.write_source_minted, write_source_minted, (), {"m": 3, "nodec": "yes"}),
                 # Keyword names that are not the interpreter's shared name objects, made at run
                 # time or of a str subclass: matched by value.
                 (WS.write_source_minted, write_source_minted, (), {"".join(["m"]): 4, "".join(["no", "dec"]): 1}),
                 (WS.write_source, write_source, (), {StrName("m"): 5})]
        for native, twin, args, kwargs in calls:
            with self.subTest(function=twin.__name__, args=args, kwargs=kwargs):
                BOUND.clear()
                twin(*args, **kwargs)
                self.assertEqual(native_binding(native, *args, **kwargs), BOUND[0])


class BindingTest(unittest.TestCase):
    def test_stored_on_a_class(self):
        class Holder:
            native = WS.MyClass.f
            twin = MyClass.f
            static_native = staticmethod(WS.MyClass.f)
            static_twin = staticmethod(MyClass.f)
            class_native = classmethod(WS.MyClass.f)
            class_twin = classmethod(MyClass.f)

        h = Holder()
        self.assertIs(Holder.native, WS.MyClass.f)
        self.assertIs(Holder.__dict__["native"].__get__(None, Holder), WS.MyClass.f)
        for kind in ("native", "twin"):
            with self.subTest(kind):
                method = getattr(h, kind)
                self.assertIsInstance(method, types.MethodType)
                self.assertTrue(inspect.ismethod(method))
                self.assertIs(method.__self__, h)
                self.assertIs(method.__func__, getattr(Holder, kind))
                self.assertEqual(str(inspect.signature(method)), "()")
                self.assertIsNone(method())
                self.assertEqual(getattr(h, kind), getattr(h, kind))
                self.assertIsNone(getattr(Holder, "class_" + kind)())
                self.assertEqual(getattr(Holder, "class_" + kind).__self__, Holder)
        for name in ("static_native", "native"):
            with self.subTest(name):
                expected = outcome(getattr(Holder, name.replace("native", "twin")))
                self.assertEqual(outcome(getattr(Holder, name)), expected)
                self.assertEqual(expected, ("TypeError", "MyClass.f() missing 1 required positional argument: 'self'"))
        self.assertIsNone(types.MethodType(WS.MyClass.f, object())())
        self.assertEqual(repr(WS.write_source.__get__(1)), repr(write_source.__get__(1)))

    def test_functools_wraps(self):
        def wrap(f):
            @functools.wraps(f)
            def wrapper(*args, **kwargs):
                return f(*args, **kwargs)
            return wrapper

        for native, twin in PAIRS:
            with self.subTest(native.__qualname__):
                native.tag = twin.tag = "copied"
                self.addCleanup(delattr, native, "tag")
                self.addCleanup(delattr, twin, "tag")
                wn, wt = wrap(native), wrap(twin)
                self.assertIs(wn.__wrapped__, native)
                for attr in ("__name__", "__qualname__", "__doc__", "__annotations__"):
                    self.assertEqual(getattr(wn, attr), getattr(wt, attr), attr)
                self.assertEqual(wn.__module__, "dravel.write_source")
                self.assertEqual(wn.tag, "copied")
                self.assertEqual(set(vars(wn)), set(vars(wt)))
                self.assertEqual(str(inspect.signature(wn)), str(inspect.signature(wt)))
                self.assertEqual(outcome(wn, 1, 2, 3, 4), outcome(wt, 1, 2, 3, 4))
        partials = [functools.partial(f, nodec=True) for f in (WS.write_source_minted, write_source_minted)]
        self.assertEqual(str(inspect.signature(partials[0])), str(inspect.signature(partials[1])))


if __name__ == "__main__":
    unittest.main()
