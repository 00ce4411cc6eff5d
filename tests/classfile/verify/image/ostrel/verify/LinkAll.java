package ostrel.verify;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Optional;

/**
 * Links every class named in a list of "module class" lines, each through its
 * module's own loader: getDeclaredMethods() links, and so verifies, a class
 * before it answers. A VerifyError or ClassFormatError is a failure; any other
 * reason a class cannot load here is only counted.
 */
public final class LinkAll {
  public static void main(String[] args) throws IOException {
    List<String> lines = Files.readAllLines(Paths.get(args[0]), StandardCharsets.UTF_8);
    Map<String, Optional<ClassLoader>> loaders = new HashMap<>();
    int linked = 0;
    int skipped = 0;
    int failed = 0;
    int noModule = 0;
    for (String line : lines) {
      int space = line.indexOf(' ');
      if (space < 0) {
        continue;
      }
      String module = line.substring(0, space);
      String name = line.substring(space + 1);
      Optional<ClassLoader> loader = loaders.computeIfAbsent(module, m -> ModuleLayer.boot()
          .findModule(m).map(found -> Optional.ofNullable(found.getClassLoader())).orElse(null));
      if (loader == null) {
        ++noModule;
        continue;
      }
      try {
        Class<?> c = Class.forName(name, false, loader.orElse(null));
        c.getDeclaredMethods();
        ++linked;
      } catch (VerifyError | ClassFormatError e) {
        ++failed;
        System.out.println("failed " + name + ": " + e);
      } catch (LinkageError | RuntimeException | ClassNotFoundException e) {
        ++skipped;
      }
    }
    System.out.println("linked=" + linked + " skipped=" + skipped + " failed=" + failed
        + " nomodule=" + noModule + " listed=" + lines.size());
  }
}
