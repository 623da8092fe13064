"""Times MaskSpec.parse beside Python's ast.parse of the same text (the mask
language is valid Python: layers are tuples, ** and @ are operators). Flat
texts of growing length show the time per kB staying flat; nested texts show
the cost of each level of parentheses. Prints seconds per parse and the ratio
(none where Python's parser refuses the text: it nests parentheses at most 200
deep and recurses along long operator chains)."""
import ast
import random
import time

from zelphane.extension import MaskSpec


def best_of(fn, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def flat(size, rng):
    """Unions of products of layers, some dilated or moved, without parentheses."""
    terms = []
    length = 0
    while length < size:
        factors = [f"({rng.randrange(64)}, {rng.randrange(4)})" for _ in range(rng.randint(1, 3))]
        term = " * ".join(factors)
        if rng.random() < 0.2:
            term += f" * ({rng.randrange(64)}, 0)**{rng.choice(['0.25', '-0.1'])}"
        if rng.random() < 0.1:
            term += f" * ({rng.randrange(64)}, 1)@(1.5, -2)"
        terms.append(("-" if rng.random() < 0.1 else "") + term)
        length += len(term) + 3
    return " + ".join(terms)


def nested(depth):
    """Each level encloses the one before in parentheses and combines it with
    one more layer, cycling through the four operators."""
    text = "(0, 0)"
    for i in range(1, depth + 1):
        text = f"({text} {'+*-^'[i % 4]} ({i}, 0))"
    return text


def main():
    rng = random.Random(1)
    rows = [(f"flat {kb} kB", flat(kb * 1000, rng)) for kb in (10, 20, 40)]
    rows += [(f"nested {depth}", nested(depth)) for depth in (10, 20, 30, 1000)]
    print(f"{'text':<14}{'bytes':>8}{'MaskSpec.parse [s]':>20}{'ast.parse [s]':>16}{'ratio':>8}{'us/kB':>9}")
    for name, text in rows:
        ours = best_of(lambda: MaskSpec.parse(text))
        try:
            theirs = best_of(lambda: ast.parse(text, mode="eval"))
            compared = f"{theirs:>16.6f}{ours / theirs:>8.2f}"
        except (SyntaxError, RecursionError, MemoryError):
            compared = f"{'-':>16}{'-':>8}"
        per_kb = ours / len(text) * 1e9
        print(f"{name:<14}{len(text):>8}{ours:>20.6f}{compared}{per_kb:>9.1f}")


if __name__ == "__main__":
    main()
