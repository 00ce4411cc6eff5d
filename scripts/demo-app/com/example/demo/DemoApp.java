package com.example.demo;

// The application that scripts/demo runs under the agent: an order desk that
// checks three orders and turns down the bad ones, then hands a parcel to a
// courier thread. Each refusal is an exception thrown and caught inside the
// application; the courier's exception is caught nowhere and ends its
// thread. The agent records each with the locals of the frames it passed:
// numbers, strings, a customer object with its fields and arrays.
public class DemoApp {
    static final class Customer {
        final String name;
        final int loyaltyYears;
        final boolean verified;

        Customer(String name, int loyaltyYears, boolean verified) {
            this.name = name;
            this.loyaltyYears = loyaltyYears;
            this.verified = verified;
        }
    }

    static final class OrderRefused extends Exception {
        OrderRefused(String message) {
            super(message);
        }
    }

    public static void main(String[] args) {
        Customer alice = new Customer("Alice", 3, true);
        Customer bob = new Customer("Bob", 0, false);
        int refused = 0;

        // A refusal of the application's own, a checked exception.
        try {
            price(alice, new int[] {2, 0, 5}, 19.99);
        } catch (OrderRefused e) {
            refused++;
            System.out.println("refused: " + e.getMessage());
        }

        // The JDK's parser throws; the application catches.
        String quantityText = "12x";
        try {
            int quantity = Integer.parseInt(quantityText);
            System.out.println("quantity " + quantity);
        } catch (NumberFormatException e) {
            refused++;
            System.out.println("refused: bad quantity \"" + quantityText + "\"");
        }

        // An index past the end of an array.
        String[] coupons = {"WELCOME5", "SPRING10"};
        try {
            System.out.println("coupon " + coupon(bob, coupons, 4));
        } catch (ArrayIndexOutOfBoundsException e) {
            refused++;
            System.out.println("refused: no coupon " + 4 + " for " + bob.name);
        }

        System.out.println(refused + " orders refused");

        // Nothing catches the courier's exception: it ends the courier
        // thread (the JVM prints it), and the desk goes on.
        Thread courier = new Thread(new Runnable() {
            public void run() {
                dispatch(bob, "Elm Street 5", 0);
            }
        }, "courier");
        courier.start();
        try {
            courier.join();
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        System.out.println("courier done");
    }

    static void dispatch(Customer customer, String address, int parcels) {
        String label = customer.name + ", " + address;
        if (parcels == 0) throw new IllegalStateException("no parcel for " + label);
    }

    static double price(Customer customer, int[] quantities, double unitPrice) throws OrderRefused {
        int items = 0;
        for (int quantity : quantities) items += quantity;
        long orderId = 1000L + items;
        double total = items * unitPrice;
        char grade = customer.verified ? 'A' : 'C';
        String note = "order " + orderId + " for " + customer.name;
        for (int line = 0; line < quantities.length; line++) {
            if (quantities[line] == 0) throw new OrderRefused("line " + line + " of " + note + " is empty");
        }
        return grade == 'A' ? total * 0.95 : total;
    }

    static String coupon(Customer customer, String[] coupons, int index) {
        boolean firstOrder = customer.loyaltyYears == 0;
        String chosen = coupons[index];
        return firstOrder ? chosen : "none";
    }
}
