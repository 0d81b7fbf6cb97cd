#ifndef VELNO_H
#define VELNO_H

int vln_main(int argc, char *const *argv);

#endif /* VELNO_H */
