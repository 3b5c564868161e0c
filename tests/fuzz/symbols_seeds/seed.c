/* A program small enough to be a fuzzing seed: a few functions, a line table, no run-time. */
int helper(int x) { return x * 3 + 1; }

static int twice(int x) { return helper(x) + helper(x + 1); }

__declspec(dllexport) int __stdcall Exported(int x) { return twice(x) - 2; }

int __stdcall start(void) { return Exported(4); }
