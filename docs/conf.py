"""Sphinx configuration of the quarn documentation (MyST markdown pages)."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import quarn  # noqa: E402  (the installed package; its docstrings are the API reference)

project = "tesk_quarn"
author = "the tesk_quarn developers"
copyright = "the tesk_quarn developers"
release = version = quarn.__version__

extensions = ["myst_parser", "sphinx.ext.autodoc", "sphinx.ext.napoleon",
              "sphinx.ext.viewcode", "draw_gallery"]
source_suffix = {".md": "markdown"}
master_doc = "index"
exclude_patterns = ["_build", "_gallery"]
myst_heading_anchors = 3
myst_enable_extensions = ["colon_fence"]

autodoc_member_order = "bysource"
autodoc_typehints = "description"
autodoc_default_options = {"members": True, "undoc-members": False, "show-inheritance": False}
napoleon_numpy_docstring = True
napoleon_google_docstring = False

html_theme = "alabaster"
html_title = "quarn %s" % release
html_static_path = []
