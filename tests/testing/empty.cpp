// Keeps the testing library non-empty while no helper source exists.
