# The tree's own files, for the checks that read every file of a tree (scripts/doclinks,
# scripts/settingkeys): a git checkout's tracked files; else, in a copy that is no checkout of
# its own (scripts/plants' build-plants/tree, a test's small tree), every file but the build
# outputs, which hold the machine's paths and no fact of the tree.
#   sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
#   from treefiles import own_files
#   for name in own_files(root): ...   # paths relative to root, '/' between folders
import os
import subprocess


def is_checkout_top(root):
    """Whether root is the top of a git checkout: inside another checkout's ignored folder,
    git would answer for that checkout, whose files are not this tree's."""
    try:
        out = subprocess.run(["git", "-C", root, "rev-parse", "--show-toplevel"], capture_output=True, check=True)
    except (OSError, subprocess.CalledProcessError):
        return False
    return os.path.realpath(out.stdout.decode("utf-8", "replace").strip()) == os.path.realpath(root)


def is_build_output(relative_folder):
    """A build folder at the tree's top (`build`, `build-asan`, `build-plants`...) or Python's cache."""
    parts = relative_folder.split("/")
    return parts[0].startswith("build") or "__pycache__" in parts


def own_files(root):
    if is_checkout_top(root):
        out = subprocess.run(["git", "-C", root, "ls-files", "-z"], capture_output=True)
        names = [n for n in out.stdout.decode("utf-8", "replace").split("\0") if n]
        if out.returncode == 0 and names:
            return names
    names = []
    for folder, dirs, files in os.walk(root):
        relative = os.path.relpath(folder, root).replace(os.sep, "/")
        dirs[:] = sorted(d for d in dirs if d != ".git" and
                         not is_build_output(d if relative == "." else f"{relative}/{d}"))
        for f in files:
            names.append(os.path.relpath(os.path.join(folder, f), root).replace(os.sep, "/"))
    return sorted(names)
