// Project discovery: one upward walk from a file or directory, by stat alone. Paths are
// absolute and symlink-resolved; null means not found.

export interface ProjectRoot {
  /** Nearest directory (start or ancestor) holding a .git entry, directory or file. */
  gitRoot: string | null;
  /** Outermost directory above it holding a .git directory, when that is another one. */
  gitSuperRoot: string | null;
  /** The first and the last package.json met up to the git root. */
  nearestPackageJson: string | null;
  rootPackageJson: string | null;
  nearestTsconfigJson: string | null;
  rootTsconfigJson: string | null;
  nearestNodeModules: string | null;
  rootNodeModules: string | null;
  /** pnpm-lock.yaml, yarn.lock or package-lock.json beside rootPackageJson, newest first. */
  rootLockfile: string | null;
}

export interface NearestProjectFiles {
  packageJson: string | null;
  tsconfigJson: string | null;
  nodeModules: string | null;
}

/**
 * Walks up from `startPath` (relative paths against the current directory when the walk
 * runs) to the filesystem root, at most 128 directories, ending before either stop path or
 * any of its ancestors is reached.
 */
export function findProjectRoot(startPath: string, stopPath?: string, secondStopPath?: string): Promise<ProjectRoot>;
export function findProjectRootSync(startPath: string, stopPath?: string, secondStopPath?: string): ProjectRoot;
/** The nearest package.json, tsconfig.json and node_modules only; stops once all are found. */
export function findNearestProjectFiles(startPath: string, stopPath?: string, secondStopPath?: string): Promise<NearestProjectFiles>;
export function findNearestProjectFilesSync(startPath: string, stopPath?: string, secondStopPath?: string): NearestProjectFiles;
