/*
 * Runs the whole program as the Canon edition.
 */
#include "CompositionRoot.h"
#include "Editions.h"

int main(int argc, char **argv)
{
    return runQueltvor(argc, argv, canonEdition());
}
