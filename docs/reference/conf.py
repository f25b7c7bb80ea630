# The API reference of quarvex, built from the installed module's own docstrings and signatures
# by scripts/docs.sh. Warnings are errors there: a member without prose fails the build.
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

project = "quarvex"
author = "the quarvex developers"
extensions = ["sphinx.ext.autodoc", "sphinx.ext.napoleon", "docstring_check"]
autodoc_default_options = {"members": True, "undoc-members": True, "special-members": "__init__"}
autodoc_typehints = "signature"
html_theme = "furo"
html_title = "quarvex"
exclude_patterns = []
