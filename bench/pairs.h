/* What the benches that time two commands in alternating pairs share: the median of a
 * series, and the split of their command line into the two named commands. */
#pragma once

#include <stdlib.h>
#include <string.h>

static int by_value(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

/* Sorts the values. */
static double median(double* values, int n) {
  qsort(values, n, sizeof *values, by_value);
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

/* Splits argv[first..] of the form NAME_A ARGV_A... -- NAME_B ARGV_B... into the names and
 * the null-terminated commands (the "--" becomes the end of A's). 0 when both were found. */
static int split_pair(int argc, char** argv, int first, char* name[2], char** cmd[2]) {
  name[0] = argv[first];
  cmd[0] = argv + first + 1;
  name[1] = NULL;
  cmd[1] = NULL;
  for (int i = first + 1; i < argc; i++) {
    if (strcmp(argv[i], "--") == 0 && i + 2 < argc) {
      argv[i] = NULL;
      name[1] = argv[i + 1];
      cmd[1] = argv + i + 2;
      return 0;
    }
  }
  return -1;
}
