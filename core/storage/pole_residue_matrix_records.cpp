// Pole-residue matrices are registered without stream or JSON records: writers refuse them as values
// without a record form, and readers find no reader for their type id.

#include "storage/record_functions.h"

LUMORA_NO_RECORD_FUNCTIONS(PoleResidueMatrix)
