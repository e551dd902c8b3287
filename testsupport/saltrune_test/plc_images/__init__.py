"""The PLC kernel tests' application images, a module per group of tests,
each with IMAGES (file name -> maker); plc/kernel/tests/make_images.py
writes them all. io_images and services_images, run as programs
(python3 -m saltrune_test.plc_images.io_images), write the image their
fuzz target starts with into plc/kernel/tests/corpus/."""

import importlib
import os
import pkgutil

CORPUS = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                       "plc", "kernel", "tests", "corpus"))


def modules():
    """Every image module, in the order of their names."""
    names = sorted(m.name for m in pkgutil.iter_modules(__path__) if not m.name.startswith("_"))
    return [importlib.import_module("%s.%s" % (__name__, name)) for name in names]


def write_seed(name, image):
    """A fuzz target's starting image, beside its seeds."""
    with open(os.path.join(CORPUS, name), "wb") as f:
        f.write(image)
